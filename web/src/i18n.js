// Translation: one JSON file per language under /locales, keys looked up in
// the chosen language, then in English, then shown as they are. Plurals pick
// "<key>_<category>" by Intl.PluralRules; "{{name}}" takes a parameter.
export const languages = ['en', 'pt'];
const storageKey = 'pacs.language';
const fallback = 'en';

let language = fallback;
const tables = {};

export function preferredLanguage() {
  const stored = localStorage.getItem(storageKey);
  if (languages.includes(stored)) return stored;
  for (const wanted of navigator.languages || [navigator.language || '']) {
    const base = String(wanted).toLowerCase().split('-')[0];
    if (languages.includes(base)) return base;
  }
  return fallback;
}

async function loadTable(code) {
  if (tables[code]) return tables[code];
  const answer = await fetch(`/locales/${code}/translation.json`, { credentials: 'same-origin' });
  if (!answer.ok) throw new Error(`translation ${code}: ${answer.status}`);
  tables[code] = await answer.json();
  return tables[code];
}

// Loads the language (and the fallback), makes it current and remembers it.
export async function loadLanguage(code, remember = false) {
  const chosen = languages.includes(code) ? code : fallback;
  await Promise.all([loadTable(fallback), loadTable(chosen)]);
  language = chosen;
  document.documentElement.lang = chosen;
  if (remember) localStorage.setItem(storageKey, chosen);
  return chosen;
}

export const currentLanguage = () => language;

function lookUp(key) {
  return tables[language]?.[key] ?? tables[fallback]?.[key];
}

export function t(key, params = {}) {
  let text;
  if (typeof params.count === 'number') {
    const category = new Intl.PluralRules(language).select(params.count);
    text = lookUp(`${key}_${category}`) ?? lookUp(`${key}_other`);
  }
  text = text ?? lookUp(key) ?? key;
  return text.replace(/\{\{(\w+)\}\}/g, (_, name) => {
    const value = params[name];
    if (value === undefined || value === null) return '';
    return typeof value === 'number' ? new Intl.NumberFormat(language).format(value) : String(value);
  });
}
