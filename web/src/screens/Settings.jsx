// Settings: what the configuration file sets (read-only here), the DICOM TLS
// files, DICOMweb, e-mail notifications, SMTP, the exchange, HTTP access and
// the maintenance apply action.
import { useEffect, useRef, useState } from 'preact/hooks';
import { getJson, request, saveAnswer } from '../api.js';
import { t } from '../i18n.js';
import { Dialog } from '../components/Dialog.jsx';
import { announce, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { markRestartNeeded, refusalText, sendJson, SettingsPanel, TestButton } from '../components/forms.jsx';

const tlsFiles = [
  { path: 'root', label: 'tls.root', privateKey: false },
  { path: 'scp-public', label: 'tls.scpPublic', privateKey: false },
  { path: 'scp-private', label: 'tls.scpPrivate', privateKey: true },
  { path: 'scu-public', label: 'tls.scuPublic', privateKey: false },
  { path: 'scu-private', label: 'tls.scuPrivate', privateKey: true },
];

// The translated name of a member; one this screen does not know, as it is.
const nameOf = (key) => {
  const name = t(`settings.key.${key}`);
  return name === `settings.key.${key}` ? key : name;
};

// A settings object the configuration file sets, shown as it is.
function ReadOnlyPanel({ id, heading, path }) {
  const result = useLoad(() => getJson(path), [path]);
  return (
    <section class="panel" aria-labelledby={`${id}-heading`} data-loaded-for={result.data ? id : undefined}>
      <h2 id={`${id}-heading`}>{heading}</h2>
      <p class="hint">{t('settings.fromFile')}</p>
      {result.loading && <Loading />}
      {result.error && <ErrorState error={result.error} retry={result.reload} />}
      {result.data && (
        <dl class="facts">
          {Object.entries(result.data).map(([key, value]) => (
            <div class="fact">
              <dt>{nameOf(key)}</dt>
              <dd>{typeof value === 'boolean' ? (value ? t('common.yes') : t('common.no')) : String(value)}</dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}

// One TLS file: upload always; download only on an explicit action, and a
// private key goes straight into a file, never into the page.
function TlsFileRow({ file }) {
  const input = useRef(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const path = `/v2/modules/dicom/tls/${file.path}`;
  const run = async (action) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const upload = (event) => {
    const chosen = event.target.files[0];
    event.target.value = '';
    if (!chosen) return;
    run(async () => {
      await request(path, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body: chosen });
      markRestartNeeded();
      announce(t('tls.uploaded', { file: t(file.label) }));
    });
  };
  const download = () => run(async () => {
    const answer = await request(path, { accept: 'application/octet-stream' });
    const name = /filename="([^"]+)"/.exec(answer.headers.get('content-disposition') || '')?.[1] || file.path;
    await saveAnswer(answer, name);
  });
  return (
    <tr>
      <th scope="row">{t(file.label)}</th>
      <td>
        <div class="actions">
          <input ref={input} type="file" class="visually-hidden" tabindex="-1" onChange={upload}
            aria-label={t('tls.uploadOf', { file: t(file.label) })} />
          <button type="button" disabled={busy} onClick={() => input.current.click()}
            aria-label={t('tls.uploadOf', { file: t(file.label) })}>{t('tls.upload')}</button>
          <button type="button" disabled={busy} onClick={download}
            aria-label={t(file.privateKey ? 'tls.downloadKeyOf' : 'tls.downloadOf', { file: t(file.label) })}>
            {file.privateKey ? t('tls.downloadKey') : t('action.download')}
          </button>
          {error && <span class="inline-error" role="alert">{refusalText(error)}</span>}
        </div>
      </td>
    </tr>
  );
}

function TlsPanel() {
  return (
    <section class="panel" aria-labelledby="tls-heading">
      <h2 id="tls-heading">{t('tls.heading')}</h2>
      <p class="hint">{t('tls.hint')}</p>
      <table class="tls">
        <tbody>{tlsFiles.map((file) => <TlsFileRow file={file} />)}</tbody>
      </table>
    </section>
  );
}

// A test that runs on the saved settings: with unsaved changes it says so.
function SavedSettingsTest({ form, label, run, children }) {
  return (
    <div class="test-row">
      {children}
      {form.dirty
        ? <span class="hint">{t('settings.saveFirst')}</span>
        : <TestButton label={label} run={run} />}
    </div>
  );
}

function SmtpTest({ form }) {
  const [address, setAddress] = useState('');
  return (
    <SavedSettingsTest form={form} label={t('smtp.test')}
      run={() => sendJson('/v2/modules/smtp/test', 'POST', { address })}>
      <div class="field">
        <label for="smtp-test-address">{t('smtp.testAddress')}</label>
        <input id="smtp-test-address" type="email" value={address} onInput={(event) => setAddress(event.target.value)} />
      </div>
    </SavedSettingsTest>
  );
}

function MasterCookie() {
  const [shown, setShown] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [asking, setAsking] = useState(false);
  const run = async (action, doneText) => {
    setBusy(true);
    setError(null);
    try {
      await action();
      if (doneText) announce(doneText);
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const show = () => run(async () => setShown((await getJson('/v2/http-access/master-cookie')).masterCookie || ''));
  const renew = () => run(async () => {
    setAsking(false);
    setShown(null);
    await request('/v2/http-access/master-cookie/update', { method: 'POST' });
  }, t('access.renewed'));
  const remove = () => run(async () => {
    setShown(null);
    await request('/v2/http-access/master-cookie', { method: 'DELETE' });
  }, t('access.removed'));
  return (
    <div class="master-cookie">
      <h3>{t('access.cookie')}</h3>
      <p class="hint">{t('access.cookieHint')}</p>
      <p>
        {shown === null ? <span>{t('access.hidden')}</span>
          : <code class="secret">{shown || t('access.noCookie')}</code>}
      </p>
      <div class="actions">
        {shown === null
          ? <button type="button" onClick={show} disabled={busy}>{t('access.show')}</button>
          : <button type="button" onClick={() => setShown(null)}>{t('access.hide')}</button>}
        <button type="button" onClick={() => setAsking(true)} disabled={busy}>{t('access.renew')}</button>
        <button type="button" class="danger-outline" onClick={remove} disabled={busy}>{t('access.remove')}</button>
        {error && <span class="inline-error" role="alert">{refusalText(error)}</span>}
      </div>
      {asking && (
        <Dialog title={t('access.renewTitle')} onClose={() => setAsking(false)} describedBy="renew-question">
          <p id="renew-question">{t('access.renewQuestion')}</p>
          <div class="dialog-buttons">
            <button type="button" onClick={() => setAsking(false)} data-autofocus>{t('action.cancel')}</button>
            <button type="button" class="primary" onClick={renew}>{t('access.renew')}</button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

function MaintenanceApply() {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  const apply = async () => {
    setError(null);
    try {
      setState(await sendJson('/v2/modules/maintenance', 'POST'));
      announce(t('settings.applied'));
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    }
  };
  const stopped = state ? ['stopUploadTasks', 'stopCompressionTasks', 'stopRemoveTasks'].filter((key) => state[key]) : [];
  return (
    <section class="panel" aria-labelledby="apply-heading">
      <h2 id="apply-heading">{t('settings.applyHeading')}</h2>
      <p class="hint">{t('settings.applyHint')}</p>
      <button type="button" onClick={apply}>{t('settings.apply')}</button>
      {state && <p role="status">{stopped.length ? t('settings.stopped', { tasks: stopped.join(', ') })
        : t('settings.allRunning')}</p>}
      {error && <p class="inline-error" role="alert">{refusalText(error)}</p>}
    </section>
  );
}

export function Settings() {
  useEffect(() => { document.title = t('settings.pageTitle'); }, []);
  const port = (name, label) => ({ name, label, hint: t('settings.portHint'), type: 'number', min: 1, max: 65535 });
  return (
    <>
      <h1>{t('nav.settings')}</h1>
      <ReadOnlyPanel id="database" heading={t('settings.database')} path="/v2/modules/database" />
      <ReadOnlyPanel id="dicom" heading={t('settings.dicom')} path="/v2/modules/dicom" />
      <ReadOnlyPanel id="http" heading={t('settings.http')} path="/v2/modules/http" />
      <TlsPanel />
      <SettingsPanel id="wado" heading={t('settings.dicomweb')} path="/v2/modules/wado" fields={[
        { name: 'activateWado', label: t('settings.wadoEnabled'), type: 'checkbox' },
        port('wadoStudyServicePort', t('settings.port')),
      ]} />
      <SettingsPanel id="notifications" heading={t('settings.notifications')} path="/v2/modules/notifications/email"
        fields={[
          { name: 'notifyThresold', label: t('settings.threshold'), hint: t('settings.thresholdHint'), type: 'number',
            min: 0 },
          { name: 'defaultEmail', label: t('settings.defaultEmail'), type: 'email' },
        ]} />
      <SettingsPanel id="smtp" heading={t('smtp.heading')} path="/v2/modules/smtp"
        bodyOf={({ password, ...rest }) => (password ? { ...rest, password } : rest)} fields={[
          { name: 'address', label: t('smtp.address') },
          { name: 'connectionType', label: t('smtp.connection'), type: 'select',
            options: [['tcp', 'TCP'], ['ssl', 'SSL'], ['tls', 'STARTTLS']] },
          port('port', t('settings.port')),
          { name: 'user', label: t('smtp.user'), autocomplete: 'off' },
          { name: 'password', label: t('smtp.password'), hint: t('smtp.passwordHint'), type: 'password' },
        ]}>
        {(form) => <SmtpTest form={form} />}
      </SettingsPanel>
      <SettingsPanel id="exchange" heading={t('exchange.heading')} path="/v2/modules/exchange" fields={[
        { name: 'enabled', label: t('exchange.enabled'), type: 'checkbox' },
        { name: 'address', label: t('exchange.address') },
        port('port', t('settings.port')),
        { name: 'url', label: t('exchange.url') },
        { name: 'channel', label: t('exchange.channel'), type: 'number', min: 1 },
        { name: 'user', label: t('exchange.user'), autocomplete: 'off' },
        { name: 'password', label: t('exchange.password'), hint: t('exchange.passwordHint'), type: 'password',
          required: true },
      ]}>
        {(form) => (
          <SavedSettingsTest form={form} label={t('exchange.test')}
            run={() => sendJson('/v2/modules/exchange/test', 'POST')} />
        )}
      </SettingsPanel>
      <section class="panel" aria-labelledby="access-heading">
        <h2 id="access-heading">{t('access.heading')}</h2>
        <MasterCookie />
      </section>
      <SettingsPanel id="acceptable-address" heading={t('access.address')} path="/v2/http-access/acceptable-address"
        fields={[{ name: 'address', label: t('access.addressLabel'), hint: t('access.addressHint') }]} />
      <MaintenanceApply />
    </>
  );
}
