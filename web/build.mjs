// Builds the administration front-end into <out>/WebAdmin and writes
// <out>/webadmin.qrc, the resource list compiled into the server.
//   node web/build.mjs [--out DIR]   (default: build/web beside web/)
// Offline: it needs only what `npm ci` put into web/node_modules.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, copyFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = dirname(fileURLToPath(import.meta.url));
const outArg = process.argv.indexOf('--out');
const outDir = resolve(outArg > 0 ? process.argv[outArg + 1] : join(webDir, '..', 'build', 'web'));
const siteDir = join(outDir, 'WebAdmin');

if (!existsSync(join(webDir, 'node_modules', 'esbuild')) || !existsSync(join(webDir, 'node_modules', 'preact'))) {
  console.error('web/build.mjs: web/node_modules is missing: run scripts/install-deps (npm ci in web/) first');
  process.exit(1);
}
const esbuild = await import('esbuild');

const contentHash = (bytes) => createHash('sha256').update(bytes).digest('hex').slice(0, 10);

function filesBelow(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesBelow(path) : [path];
  });
}

function writeHashed(kind, extension, bytes) {
  const name = `static/${kind}/main.${contentHash(bytes)}.${extension}`;
  mkdirSync(join(siteDir, 'static', kind), { recursive: true });
  writeFileSync(join(siteDir, name), bytes);
  return '/' + name;
}

async function bundle() {
  const result = await esbuild.build({
    entryPoints: [join(webDir, 'src', 'main.jsx')],
    bundle: true,
    minify: true,
    format: 'esm',
    target: ['chrome100', 'firefox100', 'safari15'],
    jsx: 'automatic',
    jsxImportSource: 'preact',
    loader: { '.svg': 'text' },
    write: false,
    outdir: 'out',
    logLevel: 'warning',
    legalComments: 'none',
  });
  const css = await esbuild.build({
    entryPoints: [join(webDir, 'src', 'app.css')],
    bundle: true,
    minify: true,
    write: false,
    outdir: 'out',
    logLevel: 'warning',
  });
  return { js: result.outputFiles[0].contents, css: css.outputFiles[0].contents };
}

function writeQrc() {
  const entries = filesBelow(siteDir)
    .map((path) => relative(siteDir, path).split('\\').join('/'))
    .sort()
    .map((name) => `        <file alias="${name}">WebAdmin/${name}</file>`);
  const qrc = ['<!DOCTYPE RCC>', '<RCC version="1.0">', '    <qresource prefix="/WebAdmin">', ...entries,
    '    </qresource>', '</RCC>', ''].join('\n');
  writeFileSync(join(outDir, 'webadmin.qrc'), qrc);
  return entries.length;
}

rmSync(siteDir, { recursive: true, force: true });
mkdirSync(siteDir, { recursive: true });
let js, css;
try {
  ({ js, css } = await bundle());
} catch {
  console.error('web/build.mjs: the bundle failed (errors above)');
  process.exit(1);
}
const scriptPath = writeHashed('js', 'js', js);
const stylePath = writeHashed('css', 'css', css);
const page = readFileSync(join(webDir, 'src', 'index.html'), 'utf8')
  .replace('%SCRIPT%', scriptPath)
  .replace('%STYLE%', stylePath);
writeFileSync(join(siteDir, 'index.html'), page);
for (const file of filesBelow(join(webDir, 'public'))) {
  const target = join(siteDir, relative(join(webDir, 'public'), file));
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(file, target);
}
for (const language of readdirSync(join(webDir, 'locales'))) {
  const source = join(webDir, 'locales', language, 'translation.json');
  JSON.parse(readFileSync(source, 'utf8')); // a broken file stops the build here, not in the browser
  mkdirSync(join(siteDir, 'locales', language), { recursive: true });
  copyFileSync(source, join(siteDir, 'locales', language, 'translation.json'));
}
const count = writeQrc();
console.log(`web/build.mjs: ${count} files in ${siteDir}`);
