// Searches studies, series and instances, reads a study's metadata, follows
// its first BulkDataURI and retrieves frames with dicomweb-client; prints the
// answers as one JSON object and writes the bulk data and frame parts into
// the output folder as bulk-<index>.bin and frame-<index>.bin. With a JPEG
// baseline instance's UIDs it also asks that instance's frame 1 as image/jpeg
// in its own transfer syntax and writes it as jpeg-0.bin.
// usage: node search.js BASE_URL STUDY SERIES INSTANCE FRAMES OUTPUT_FOLDER [JPEG_STUDY JPEG_SERIES JPEG_INSTANCE]
global.XMLHttpRequest = require('xhr2');
const fs = require('fs');
const path = require('path');
const { api } = require('dicomweb-client');

const uidOf = (result, tag) => result[tag].Value[0];

async function main() {
  const [url, studyInstanceUID, seriesInstanceUID, sopInstanceUID, frames, folder, ...jpeg] = process.argv.slice(2);
  const client = new api.DICOMwebClient({ url });
  const studies = await client.searchForStudies({ queryParams: { PatientID: '*' } });
  const series = await client.searchForSeries({ studyInstanceUID });
  const instances = await client.searchForInstances({ studyInstanceUID, seriesInstanceUID });
  const metadata = await client.retrieveStudyMetadata({ studyInstanceUID });
  const mine = metadata.find((object) => uidOf(object, '00080018') === sopInstanceUID);
  const bulk = await client.retrieveBulkData({ BulkDataURI: mine['7FE00010'].BulkDataURI });
  bulk.forEach((part, index) => fs.writeFileSync(path.join(folder, `bulk-${index}.bin`), Buffer.from(part)));
  const frameNumbers = frames.split(',').map(Number);
  const framesRead = await client.retrieveInstanceFrames({ studyInstanceUID, seriesInstanceUID, sopInstanceUID, frameNumbers });
  framesRead.forEach((part, index) => fs.writeFileSync(path.join(folder, `frame-${index}.bin`), Buffer.from(part)));
  let jpegFrames = 0;
  if (jpeg.length === 3) {
    const [jpegStudy, jpegSeries, jpegInstance] = jpeg;
    const read = await client.retrieveInstanceFrames({
      studyInstanceUID: jpegStudy, seriesInstanceUID: jpegSeries, sopInstanceUID: jpegInstance, frameNumbers: [1],
      mediaTypes: [{ mediaType: 'image/jpeg', transferSyntaxUID: '1.2.840.10008.1.2.4.50' }],
    });
    read.forEach((part, index) => fs.writeFileSync(path.join(folder, `jpeg-${index}.bin`), Buffer.from(part)));
    jpegFrames = read.length;
  }
  console.log(JSON.stringify({
    studies: studies.map((result) => uidOf(result, '0020000D')).sort(),
    series: series.map((result) => uidOf(result, '0020000E')).sort(),
    instances: instances.map((result) => uidOf(result, '00080018')).sort(),
    metadata: metadata.length,
    bulk: bulk.length,
    frames: framesRead.length,
    jpegFrames,
  }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
