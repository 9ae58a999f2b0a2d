// Loading, empty and error states, and the polite live region that reads
// results out to screen readers.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { t } from '../i18n.js';
import { Icon } from './icons.jsx';

let speak = () => {};
export const announce = (text) => speak(text);

export function LiveRegion() {
  const [text, setText] = useState('');
  useEffect(() => {
    speak = (next) => {
      setText('');
      setTimeout(() => setText(next), 50); // the same text twice is read twice
    };
    return () => { speak = () => {}; };
  }, []);
  return <div class="visually-hidden" role="status" aria-live="polite" aria-atomic="true">{text}</div>;
}

export function errorText(error) {
  if (!error) return '';
  if (error.status === 404) return t('error.notFound');
  if (error.status) return error.message && !error.message.startsWith('HTTP ')
    ? t('error.server', { status: error.status, text: error.message })
    : t('error.status', { status: error.status });
  return t('error.network');
}

export function Loading() {
  return <p class="state" aria-busy="true">{t('state.loading')}</p>;
}

export function ErrorState({ error, retry }) {
  return (
    <div class="state state-error" role="alert">
      <Icon name="alert" /> <span>{errorText(error)}</span>
      {retry && <button type="button" onClick={retry}>{t('action.retry')}</button>}
    </div>
  );
}

export function Empty({ children }) {
  return <p class="state state-empty">{children}</p>;
}

// Loads with the given function when a dependency changes; reload() again.
// loadedFor names the dependencies the shown data (or error) belongs to.
export function useLoad(load, dependencies) {
  const [state, setState] = useState({ loading: true });
  const [round, setRound] = useState(0);
  // A layout effect starts the request right after the render, not a frame later.
  useLayoutEffect(() => {
    let current = true;
    const loadedFor = dependencies.join('|');
    setState((previous) => ({ ...previous, loading: true, error: null }));
    load().then(
      (data) => current && setState({ loading: false, data, loadedFor }),
      (error) => current && error.status !== 401 && setState({ loading: false, error, loadedFor }));
    return () => { current = false; };
  }, [...dependencies, round]);
  return { ...state, reload: () => setRound((r) => r + 1) };
}
