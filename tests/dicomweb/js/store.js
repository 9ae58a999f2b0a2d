// Stores DICOM files with dicomweb-client's storeInstances (no Accept header
// outside a browser), then retrieves each stored instance with
// retrieveInstance into the output folder as stored-<index>.dcm.
// usage: node store.js BASE_URL OUTPUT_FOLDER FILE...
// Each FILE is given as PATH:STUDY:SERIES:INSTANCE.
global.XMLHttpRequest = require('xhr2');
const fs = require('fs');
const path = require('path');
const { api } = require('dicomweb-client');

function arrayBufferOf(file) {
  const bytes = fs.readFileSync(file);
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

async function main() {
  const [url, folder, ...files] = process.argv.slice(2);
  const client = new api.DICOMwebClient({ url });
  const objects = files.map((entry) => {
    const [file, studyInstanceUID, seriesInstanceUID, sopInstanceUID] = entry.split(':');
    return { file, studyInstanceUID, seriesInstanceUID, sopInstanceUID };
  });
  const answer = await client.storeInstances({ datasets: objects.map((object) => arrayBufferOf(object.file)) });
  console.log(`stored: ${Buffer.from(answer).toString('utf8')}`);
  for (const [index, object] of objects.entries()) {
    const { file, ...uids } = object;
    const instance = await client.retrieveInstance(uids);
    fs.writeFileSync(path.join(folder, `stored-${index}.dcm`), Buffer.from(instance));
  }
  console.log(`retrieved: ${objects.length}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
