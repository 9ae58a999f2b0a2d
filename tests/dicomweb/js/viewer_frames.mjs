// Fetches every frame of an instance the way the image loader of the
// Cornerstone viewer does (its Accept value, its multipart reader, the
// transfer syntax it reads from the part's type) and decodes each with the
// loader's own decoder (the body of its decoding worker, run in this
// process). Writes frame-<n>.bin (the decoded pixels as the loader's typed
// array holds them) and prints one JSON line per frame.
// usage: node viewer_frames.mjs BASE_URL STUDY SERIES INSTANCE OUTPUT_FOLDER
import fs from 'fs';
import path from 'path';
import { fileURLToPath } from 'url';
import extractMultipart from '@cornerstonejs/dicom-image-loader/wadors/extractMultipart';
import { getTransferSyntaxForContentType } from '@cornerstonejs/dicom-image-loader/wadors/loadImage';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');
const loaderRoot = path.join(modules, '@cornerstonejs/dicom-image-loader/dist/esm/');
// The worker body is no export of the package: it is loaded by its file.
const { decodeImageFrame } = await import(new URL(`file://${loaderRoot}decodeImageFrameWorker.js`));

// The Accept value the loader sends for every frame.
const viewerAccept = 'multipart/related; type=application/octet-stream; transfer-syntax=*';

// The codecs' WebAssembly files under the names the loader asks for.
function wasmFolder(folder) {
  const files = {
    'charlswasm_decode.wasm': '@cornerstonejs/codec-charls/dist/charlswasm_decode.wasm',
    'libjpegturbowasm_decode.wasm': '@cornerstonejs/codec-libjpeg-turbo-8bit/dist/libjpegturbowasm_decode.wasm',
    'openjpegwasm_decode.wasm': '@cornerstonejs/codec-openjpeg/dist/openjpegwasm_decode.wasm',
  };
  const target = path.join(folder, 'wasm');
  fs.mkdirSync(target, { recursive: true });
  for (const [name, file] of Object.entries(files))
    fs.copyFileSync(path.join(modules, file), path.join(target, name));
  return target;
}

function first(metadata, tag) {
  const element = metadata[tag];
  return element && element.Value ? element.Value[0] : undefined;
}

async function main() {
  const [base, study, series, instance, folder] = process.argv.slice(2);
  const instanceUrl = `${base}/studies/${study}/series/${series}/instances/${instance}`;
  const answer = await fetch(`${instanceUrl}/metadata`, { headers: { Accept: 'application/dicom+json' } });
  if (!answer.ok)
    throw new Error(`metadata: ${answer.status}`);
  const [metadata] = await answer.json();
  const imageFrame = {
    samplesPerPixel: first(metadata, '00280002'),
    photometricInterpretation: first(metadata, '00280004'),
    planarConfiguration: first(metadata, '00280006'),
    rows: first(metadata, '00280010'),
    columns: first(metadata, '00280011'),
    bitsAllocated: first(metadata, '00280100'),
    bitsStored: first(metadata, '00280101'),
    pixelRepresentation: first(metadata, '00280103'),
    smallestPixelValue: first(metadata, '00280106'),
    largestPixelValue: first(metadata, '00280107'),
  };
  const decodeConfig = { wasmBasePath: wasmFolder(folder) };
  const frames = Number(first(metadata, '00280008') || 1);
  for (let number = 1; number <= frames; ++number) {
    const response = await fetch(`${instanceUrl}/frames/${number}`, { headers: { Accept: viewerAccept } });
    if (response.status !== 200)
      throw new Error(`frame ${number}: ${response.status}`);
    const contentType = response.headers.get('Content-Type') || 'application/octet-stream';
    const body = new Uint8Array(await response.arrayBuffer());
    const extracted = extractMultipart(contentType, body);
    const transferSyntax = getTransferSyntaxForContentType(extracted.contentType);
    const decoded = await decodeImageFrame({ ...imageFrame }, transferSyntax, extracted.pixelData, decodeConfig,
                                           { preScale: { enabled: false } });
    const pixels = decoded.pixelData;
    fs.writeFileSync(path.join(folder, `frame-${number}.bin`),
                     Buffer.from(pixels.buffer, pixels.byteOffset, pixels.byteLength));
    console.log(JSON.stringify({ frame: number, partType: extracted.contentType, transferSyntax,
                                 array: pixels.constructor.name, length: pixels.length }));
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
