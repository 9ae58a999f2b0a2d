// Retrieves a study, a series and an instance with dicomweb-client and
// writes every returned instance into the output folder as
// <level>-<index>.dcm.
// usage: node retrieve.js BASE_URL STUDY SERIES INSTANCE OUTPUT_FOLDER
global.XMLHttpRequest = require('xhr2');
const fs = require('fs');
const path = require('path');
const { api } = require('dicomweb-client');

async function main() {
  const [url, studyInstanceUID, seriesInstanceUID, sopInstanceUID, folder] = process.argv.slice(2);
  const client = new api.DICOMwebClient({ url });
  const answers = {
    study: await client.retrieveStudy({ studyInstanceUID }),
    series: await client.retrieveSeries({ studyInstanceUID, seriesInstanceUID }),
    instance: [await client.retrieveInstance({ studyInstanceUID, seriesInstanceUID, sopInstanceUID })],
  };
  for (const [level, instances] of Object.entries(answers)) {
    instances.forEach((buffer, index) => {
      fs.writeFileSync(path.join(folder, `${level}-${index}.dcm`), Buffer.from(buffer));
    });
    console.log(`${level}: ${instances.length}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
