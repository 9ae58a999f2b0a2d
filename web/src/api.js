// The administration API, same origin, session cookie set by the server.
// A 401 on any call but the sign-in sends the user to sign in, then back.
import { navigate } from './router.jsx';

export class ApiError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
  }
}

export function signInAddress() {
  const here = location.pathname + location.search;
  return here.startsWith('/sign-in') ? here : `/sign-in?next=${encodeURIComponent(here)}`;
}

export async function request(path, { method = 'GET', accept = 'application/json', headers = {}, body } = {}) {
  const answer = await fetch(path, {
    method, body, credentials: 'same-origin', headers: { Accept: accept, ...headers },
  });
  if (answer.status === 401 && path !== '/v2/login') {
    navigate(signInAddress());
    throw new ApiError(401, '');
  }
  if (!answer.ok) throw new ApiError(answer.status, (await answer.text()).trim());
  return answer;
}

export const getJson = async (path, options) => (await request(path, options)).json();

export async function signIn(login, password) {
  // A form body: the password never goes into an address that logs keep.
  const body = new URLSearchParams({ login, password });
  const answer = await fetch('/v2/login', {
    method: 'POST', body, credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
  });
  // 429: too many failures from this address; Retry-After says for how long.
  const retryAfter = Number(answer.headers.get('retry-after')) || 0;
  return { ok: answer.ok, status: answer.status, retryAfter };
}

export const signOut = () => fetch('/v2/login', { method: 'DELETE', credentials: 'same-origin' });

// One page of the study list: the rows and the total of the content-range.
export const listStudies = (query, offset, size) => listItems(`/v2/studies?${query}`, offset, size);

// One page of a paged list resource: the rows and the total of the content-range.
export async function listItems(path, offset, size) {
  const answer = await request(path, { headers: { Range: `items=${offset}-${offset + size - 1}` } });
  const rows = await answer.json();
  const range = answer.headers.get('content-range') || '';
  const total = Number(range.split('/')[1]);
  return { rows, total: Number.isFinite(total) ? total : rows.length };
}

// Saves an answer's body as a file of the given name.
export async function saveAnswer(answer, name) {
  const url = URL.createObjectURL(await answer.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export const objectPath = (uid) => `/v2/objects/${encodeURIComponent(uid)}`;
export const seriesPath = (uid) => `/v2/series/${encodeURIComponent(uid)}`;
export const studyPath = (uid) => `/v2/studies/${encodeURIComponent(uid)}`;
