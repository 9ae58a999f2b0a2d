// Both translation files hold the same keys, every key is used, and every
// literal key used in the sources exists.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

const web = new URL('..', import.meta.url).pathname;
const table = (language) => JSON.parse(readFileSync(join(web, 'locales', language, 'translation.json'), 'utf8'));
const sources = (dir) => readdirSync(dir).flatMap((name) => {
  const path = join(dir, name);
  return statSync(path).isDirectory() ? sources(path) : [readFileSync(path, 'utf8')];
}).join('\n');
const pluralSuffix = /_(zero|one|two|few|many|other)$/;
// Keys built at run time from a prefix and a value.
const dynamicPrefixes = ['language.', 'status.', 'aetitles.kind.', 'settings.key.', 'events.state.'];

test('English and Portuguese hold the same keys', () => {
  assert.deepEqual(Object.keys(table('pt')).sort(), Object.keys(table('en')).sort());
  for (const [key, text] of Object.entries(table('pt'))) assert.ok(text.trim(), `${key} is empty in pt`);
});

test('every key is used and every used key exists', () => {
  const code = sources(join(web, 'src'));
  const keys = Object.keys(table('en'));
  const bases = new Set(keys.map((key) => key.replace(pluralSuffix, '')));
  for (const base of bases) {
    const used = code.includes(`'${base}'`) || dynamicPrefixes.some((prefix) => base.startsWith(prefix)
      && code.includes('`' + prefix + '${'));
    assert.ok(used, `${base} is not used`);
  }
  const literal = [...code.matchAll(/\bt\(\s*'([\w.]+)'/g)].map((m) => m[1]);
  for (const key of literal) assert.ok(bases.has(key), `${key} has no translation`);
});

test('plural keys have the forms both languages need', () => {
  for (const language of ['en', 'pt']) {
    const keys = Object.keys(table(language));
    for (const key of keys.filter((k) => k.endsWith('_one'))) {
      assert.ok(keys.includes(key.replace(/_one$/, '_other')), `${language}: ${key} without _other`);
    }
  }
});
