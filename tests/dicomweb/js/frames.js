// Retrieves frames of an instance with dicomweb-client in the media type and
// transfer syntax given (transferSyntaxUID '*': any) and writes each part
// into the output folder as frame-<index>.bin; prints the number of parts.
// usage: node frames.js BASE_URL STUDY SERIES INSTANCE FRAMES MEDIA_TYPE TRANSFER_SYNTAX OUTPUT_FOLDER
global.XMLHttpRequest = require('xhr2');
const fs = require('fs');
const path = require('path');
const { api } = require('dicomweb-client');

async function main() {
  const [url, studyInstanceUID, seriesInstanceUID, sopInstanceUID, frames, mediaType, transferSyntaxUID, folder] =
    process.argv.slice(2);
  const client = new api.DICOMwebClient({ url });
  const parts = await client.retrieveInstanceFrames({
    studyInstanceUID, seriesInstanceUID, sopInstanceUID,
    frameNumbers: frames.split(',').map(Number),
    mediaTypes: [{ mediaType, transferSyntaxUID }],
  });
  parts.forEach((part, index) => fs.writeFileSync(path.join(folder, `frame-${index}.bin`), Buffer.from(part)));
  console.log(JSON.stringify({ frames: parts.length }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
