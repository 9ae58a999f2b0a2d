// Follows every link the server gives, as a viewer does: the RetrieveURL of
// every study, series and instance that the searches find (fetched as
// multipart/related DICOM), and every BulkDataURI of every study's metadata
// (nested ones included, read with dicomweb-client). Prints one JSON object:
// the links, the bytes each BulkDataURI gave, and the links that failed.
// usage: node follow.js BASE_URL
global.XMLHttpRequest = require('xhr2');
const { api } = require('dicomweb-client');

const value = (result, tag) => result[tag] && result[tag].Value && result[tag].Value[0];

// Every BulkDataURI of a DICOM JSON object, sequences walked.
function bulkDataUris(object, found = []) {
  for (const element of Object.values(object)) {
    if (element.BulkDataURI) found.push(element.BulkDataURI);
    if (element.vr === 'SQ' && Array.isArray(element.Value)) element.Value.forEach((item) => bulkDataUris(item, found));
  }
  return found;
}

async function main() {
  const [url] = process.argv.slice(2);
  const client = new api.DICOMwebClient({ url });
  const retrieveUrls = [];
  const bulk = {};
  const failed = [];

  const studies = await client.searchForStudies();
  for (const study of studies) {
    const studyInstanceUID = value(study, '0020000D');
    retrieveUrls.push(value(study, '00081190'));
    for (const series of await client.searchForSeries({ studyInstanceUID })) {
      retrieveUrls.push(value(series, '00081190'));
    }
    for (const instance of await client.searchForInstances({ studyInstanceUID })) {
      retrieveUrls.push(value(instance, '00081190'));
    }
    for (const object of await client.retrieveStudyMetadata({ studyInstanceUID })) {
      for (const uri of bulkDataUris(object)) {
        try {
          const parts = await client.retrieveBulkData({ BulkDataURI: uri });
          bulk[uri] = parts.reduce((sum, part) => sum + part.byteLength, 0);
        } catch (error) {
          failed.push(`${uri}: ${error.status || error.message || error}`);
        }
      }
    }
  }
  for (const link of retrieveUrls) {
    const answer = await fetch(link, { headers: { accept: 'multipart/related; type="application/dicom"' } });
    const body = Buffer.from(await answer.arrayBuffer());
    if (answer.status !== 200 || !(answer.headers.get('content-type') || '').startsWith('multipart/related')
        || body.indexOf('DICM') < 0) {
      failed.push(`${link}: ${answer.status} ${answer.headers.get('content-type')}`);
    }
  }
  console.log(JSON.stringify({ studies: studies.length, retrieveUrls, bulk, failed }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
