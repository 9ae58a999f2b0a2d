// Display forms of the index's DICOM texts, in the current language.
import { currentLanguage } from './i18n.js';

// "DOE^JOHN^A^DR" -> "DOE, JOHN A" (only the alphabetic group of a PN).
export function personName(value) {
  if (!value) return '';
  const [family = '', given = '', middle = ''] = value.split('=')[0].split('^').map((part) => part.trim());
  const rest = [given, middle].filter(Boolean).join(' ');
  return family && rest ? `${family}, ${rest}` : family || rest;
}

// The search form's "DOE, JO" -> the API's "DOE^JO*": a prefix, "*" inside kept.
export function nameSearchPattern(text) {
  const cleaned = text.replace(/[&=]/g, '').trim();
  if (!cleaned) return '';
  const pattern = cleaned.replace(/\s*,\s*/g, '^');
  return pattern.endsWith('*') ? pattern : pattern + '*';
}

function dateOf(dicomDate) {
  const match = /^(\d{4})(\d{2})(\d{2})$/.exec(dicomDate || '');
  if (!match) return null;
  const date = new Date(Date.UTC(+match[1], +match[2] - 1, +match[3]));
  return Number.isNaN(date.getTime()) ? null : date;
}

export function dicomDate(value) {
  const date = dateOf(value);
  if (!date) return value || '';
  return new Intl.DateTimeFormat(currentLanguage(), { year: 'numeric', month: '2-digit', day: '2-digit', timeZone: 'UTC' })
    .format(date);
}

export function dicomTime(value) {
  const match = /^(\d{2})(\d{2})?(\d{2})?/.exec(value || '');
  if (!match) return '';
  return [match[1], match[2] || '00', match[3]].filter(Boolean).join(':');
}

// The series' "yyyy-MM-dd HH:mm:ss.zzz" -> date and time of the language.
export function seriesDateTime(value) {
  const match = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})/.exec(value || '');
  if (!match) return '';
  const date = new Date(Date.UTC(+match[1], +match[2] - 1, +match[3], +match[4], +match[5], +match[6]));
  return new Intl.DateTimeFormat(currentLanguage(), {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', timeZone: 'UTC',
  }).format(date);
}

// <input type=date> "2024-03-05" <-> DICOM "20240305".
export const toDicomDate = (isoDate) => (isoDate || '').replaceAll('-', '');
export const isoDate = (date) =>
  `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;

// A size the server gives in megabytes, in the largest unit that keeps it above one.
export function megabytes(value) {
  const units = ['MB', 'GB', 'TB'];
  let size = Number(value) || 0;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    ++unit;
  }
  return `${new Intl.NumberFormat(currentLanguage(), { maximumFractionDigits: unit ? 1 : 0 }).format(size)} ${units[unit]}`;
}
