// Download, Send to… and Delete of a study or a series.
import { useEffect, useState } from 'preact/hooks';
import { getJson, request, saveAnswer, seriesPath, studyPath } from '../api.js';
import { t } from '../i18n.js';
import { Dialog } from './Dialog.jsx';
import { announce, errorText } from './feedback.jsx';
import { Icon } from './icons.jsx';

const pathOf = (kind, uid) => (kind === 'study' ? studyPath(uid) : seriesPath(uid));

// Fetches the answer in the asked type and saves it; the button waits meanwhile.
export function DownloadButton({ path, accept, fileName, label }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const download = async () => {
    setBusy(true);
    setError(null);
    announce(t('download.started'));
    try {
      await saveAnswer(await request(path, { accept }), fileName);
      announce(t('download.done'));
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button type="button" onClick={download} disabled={busy} aria-busy={busy}>
        <Icon name="download" /> {busy ? t('download.running') : label}
      </button>
      {error && <span class="inline-error" role="alert">{errorText(error)}</span>}
    </>
  );
}

export function ZipDownloadButton({ kind, uid }) {
  return <DownloadButton path={pathOf(kind, uid)} accept="application/zip" fileName={`${kind}_${uid}.zip`}
    label={t('action.download')} />;
}

function SendDialog({ kind, uid, onClose }) {
  const [titles, setTitles] = useState(null);
  const [choice, setChoice] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    getJson('/v2/aetitles').then((all) => {
      const peers = all.filter((title) => title.type === 'dicom');
      setTitles(peers);
      if (peers.length) setChoice(String(peers[0].id));
    }, (failure) => failure.status !== 401 && setError(failure));
  }, []);
  const send = async (event) => {
    event.preventDefault();
    setBusy(true);
    setResult(null);
    setError(null);
    try {
      const answer = await getJson(`${pathOf(kind, uid)}/move?aetitle-id=${encodeURIComponent(choice)}`,
        { method: 'POST' });
      setResult(answer);
      announce(answer.message);
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={kind === 'study' ? t('send.titleStudy') : t('send.titleSeries')} onClose={onClose}>
      <form onSubmit={send} class="dialog-form">
        <label for="send-destination">{t('send.destination')}</label>
        <select id="send-destination" value={choice} onChange={(event) => setChoice(event.target.value)}
          data-autofocus disabled={busy}>
          {(titles || []).map((title) => (
            <option value={String(title.id)}>{title.title} — {title.address}:{title.port}</option>
          ))}
        </select>
        {titles && titles.length === 0 && !error && <p>{t('send.noDestinations')}</p>}
        {result && (
          <p class={result.success ? 'result-ok' : 'result-failed'} role="status">
            <Icon name={result.success ? 'check' : 'alert'} />{' '}
            {result.success ? t('send.succeeded') : t('send.failed')} {result.message}
          </p>
        )}
        {error && <p class="inline-error" role="alert">{errorText(error)}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>{t('action.close')}</button>
          <button type="submit" class="primary" disabled={busy || !choice} aria-busy={busy}>
            <Icon name="send" /> {busy ? t('send.running') : t('action.send')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function SendButton({ kind, uid }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)} aria-haspopup="dialog">
        <Icon name="send" /> {t('action.sendTo')}
      </button>
      {open && <SendDialog kind={kind} uid={uid} onClose={() => setOpen(false)} />}
    </>
  );
}

function DeleteDialog({ kind, uid, what, onClose, onDeleted }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await request(pathOf(kind, uid), { method: 'DELETE' });
      announce(kind === 'study' ? t('delete.doneStudy') : t('delete.doneSeries'));
      onDeleted();
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
      setBusy(false);
    }
  };
  return (
    <Dialog title={kind === 'study' ? t('delete.titleStudy') : t('delete.titleSeries')} onClose={onClose}
      describedBy="delete-what">
      <p id="delete-what">
        {t(kind === 'study' ? 'delete.questionStudy' : 'delete.questionSeries',
          { patient: what.patient, date: what.date, count: what.count })}
      </p>
      <p>{t('delete.warning')}</p>
      {error && <p class="inline-error" role="alert">{errorText(error)}</p>}
      <div class="dialog-buttons">
        <button type="button" onClick={onClose} data-autofocus>{t('action.cancel')}</button>
        <button type="button" class="danger" onClick={remove} disabled={busy} aria-busy={busy}>
          <Icon name="trash" /> {busy ? t('delete.running') : t('action.delete')}
        </button>
      </div>
    </Dialog>
  );
}

export function DeleteButton({ kind, uid, what, onDeleted }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" class="danger-outline" onClick={() => setOpen(true)} aria-haspopup="dialog">
        <Icon name="trash" /> {t('action.delete')}
      </button>
      {open && <DeleteDialog kind={kind} uid={uid} what={what} onClose={() => setOpen(false)}
        onDeleted={() => { setOpen(false); onDeleted(); }} />}
    </>
  );
}
