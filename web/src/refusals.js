// Refusals the screens foresee, read from the server's text and told in the
// user's language with the field's own label. A text that matches none, or
// names a field the form has no label for, is shown as the server wrote it.
import { t } from './i18n.js';

const field = '([\\w-]+)';
const patterns = [
  [new RegExp(`^request json has no ${field}$`), 'refusal.missing', ['field']],
  [new RegExp(`^${field} must not be empty$`), 'refusal.empty', ['field']],
  [new RegExp(`^${field} must have 1 to (\\d+) characters$`), 'refusal.length', ['field', 'max']],
  [new RegExp(`^${field} must be a number from (-?\\d+) to (-?\\d+)$`), 'refusal.range', ['field', 'min', 'max']],
  [new RegExp(`^${field} must be a number of seconds from (\\d+) to (\\d+)$`), 'refusal.range', ['field', 'min', 'max']],
  [new RegExp(`^${field} must be 0 or more$`), 'refusal.notNegative', ['field']],
  [new RegExp(`^${field} must be at most (\\d+)$`), 'refusal.atMost', ['field', 'max']],
  [new RegExp(`^${field} must be an integer$`), 'refusal.integer', ['field']],
  [new RegExp(`^${field} must not contain a backslash or control characters$`), 'refusal.backslash', ['field']],
  [new RegExp(`^${field} must not contain control characters$`), 'refusal.control', ['field']],
  [new RegExp(`^${field} must not be only blanks$`), 'refusal.onlyBlanks', ['field']],
  [new RegExp(`^${field} must not contain blanks$`), 'refusal.blanks', ['field']],
  [new RegExp(`^${field} must hold only ASCII characters$`), 'refusal.ascii', ['field']],
  [new RegExp(`^${field} must be a time of day as HH:mm or HH:mm:ss$`), 'refusal.timeOfDay', ['field']],
  [/^(endTime) must not be before (startTime)$/, 'refusal.endBeforeStart', ['field', 'other']],
  [/^(storagePath) must be an absolute path without control characters$/, 'refusal.absolutePath', ['field']],
  [/^(storagePath) must be an existing directory$/, 'refusal.noDirectory', ['field']],
  [/^(storagePath) must be writable by the server$/, 'refusal.notWritable', ['field']],
  [/^(address) must be an IP address$/, 'refusal.ipAddress', ['field']],
  [/^title (.+) is already used by entry \d+$/, 'refusal.titleTaken', ['title']],
];
const labelled = new Set(['field', 'other']);

// The user's text for a refusal, or null when it is not one foreseen here.
// labels: field name (as the server names it) -> the form's label.
export function foreseenRefusal(text, labels = {}) {
  for (const [pattern, key, names] of patterns) {
    const found = pattern.exec(text || '');
    if (!found) continue;
    const params = {};
    for (const [index, name] of names.entries()) {
      const value = found[index + 1];
      if (labelled.has(name)) {
        if (!labels[value]) return null;
        params[name] = labels[value];
      } else {
        params[name] = value;
      }
    }
    return t(key, params);
  }
  return null;
}
