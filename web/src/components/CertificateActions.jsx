// Upload of a PEM file as a peer's certificate, and its removal; either
// change waits for a restart, so the shell's banner shows.
import { useRef, useState } from 'preact/hooks';
import { request } from '../api.js';
import { t } from '../i18n.js';
import { announce } from './feedback.jsx';
import { markRestartNeeded, refusalText } from './forms.jsx';

export function CertificateActions({ path, named, name, onChanged }) {
  const input = useRef(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const change = async (run, doneText) => {
    setBusy(true);
    setError(null);
    try {
      await run();
      markRestartNeeded();
      announce(doneText);
      onChanged();
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const upload = (event) => {
    const file = event.target.files[0];
    event.target.value = '';
    if (file) change(() => request(path, {
      method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body: file,
    }), t('aetitles.certificateUploaded'));
  };
  const remove = () => change(() => request(path, { method: 'DELETE' }), t('aetitles.certificateRemoved'));
  const label = t('aetitles.uploadCertificate', { title: name });
  return (
    <div class="actions">
      <span>{named ? t('aetitles.certificateSet') : t('aetitles.certificateNone')}</span>
      <input ref={input} type="file" accept=".pem,.crt,.cer" class="visually-hidden" tabindex="-1" aria-label={label}
        onChange={upload} />
      <button type="button" onClick={() => input.current.click()} disabled={busy} aria-label={label}>
        {t('aetitles.upload')}
      </button>
      {named && (
        <button type="button" class="danger-outline" onClick={remove} disabled={busy}
          aria-label={t('aetitles.removeCertificate', { title: name })}>
          {t('aetitles.remove')}
        </button>
      )}
      {error && <span class="inline-error" role="alert">{refusalText(error)}</span>}
    </div>
  );
}
