// Retrieves the rendered picture of an instance and of some of its frames
// with dicomweb-client, which splits multipart answers, and writes each
// picture as instance-<index>.bin (JPEG) or frames-<index>.bin (PNG).
// usage: node rendered.js BASE_URL STUDY SERIES INSTANCE FRAMES OUTPUT_FOLDER
global.XMLHttpRequest = require('xhr2');
const fs = require('fs');
const path = require('path');
const { api } = require('dicomweb-client');

async function main() {
  const [url, studyInstanceUID, seriesInstanceUID, sopInstanceUID, frames, folder] = process.argv.slice(2);
  const client = new api.DICOMwebClient({ url });
  const instance = { studyInstanceUID, seriesInstanceUID, sopInstanceUID };
  const answers = {
    instance: await client.retrieveInstanceRendered({
      ...instance, mediaTypes: [{ mediaType: 'image/jpeg' }], queryParams: { quality: 90 },
    }),
    frames: await client.retrieveInstanceFramesRendered({
      ...instance, frameNumbers: frames.split(',').map(Number), mediaTypes: [{ mediaType: 'image/png' }],
    }),
  };
  for (const [name, answer] of Object.entries(answers)) {
    // A single picture (one image type accepted) or the parts of a multipart answer.
    const pictures = Array.isArray(answer) ? answer : [answer];
    pictures.forEach((picture, index) => {
      fs.writeFileSync(path.join(folder, `${name}-${index}.bin`), Buffer.from(picture));
    });
    console.log(`${name}: ${pictures.length}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
