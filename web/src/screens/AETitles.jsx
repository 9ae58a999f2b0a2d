// Network: the AE titles the server talks to (DICOM peers) and the DICOMweb
// clients it admits; add and edit in one form, echo, certificates, delete.
import { useEffect, useState } from 'preact/hooks';
import { getJson, request } from '../api.js';
import { t } from '../i18n.js';
import { Dialog } from '../components/Dialog.jsx';
import { announce, Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { DialogFormFooter, Field, markRestartNeeded, refusalText, sendJson, TestButton, useEditForm, useRemoval }
  from '../components/forms.jsx';
import { Icon } from '../components/icons.jsx';
import { CertificateActions } from '../components/CertificateActions.jsx';

const titlePath = (id) => `/v2/aetitles/${encodeURIComponent(id)}`;
const rights = [
  { name: 'allowFind', label: 'aetitles.find' },
  { name: 'allowGet', label: 'aetitles.getMove' },
  { name: 'allowStore', label: 'aetitles.store' },
  { name: 'allowMwl', label: 'aetitles.worklist' },
];
const blank = {
  type: 'dicom', title: '', description: '', address: '', port: 104, useTlsPort: false,
  preferredTransferSyntax: '', allowFind: false, allowGet: false, allowStore: false, allowMwl: false,
};

// The body the resource takes: a DICOMweb client needs only its address and rights.
function bodyOf(values) {
  const body = { ...values };
  delete body.certFile;
  if (values.type === 'wado') {
    for (const name of ['title', 'port', 'useTlsPort', 'preferredTransferSyntax']) delete body[name];
  }
  if (body.port === '') delete body.port;
  return body;
}

function AETitleForm({ entry, syntaxes, onSaved, onClose }) {
  const saved = entry ? { ...blank, ...entry } : blank;
  const form = useEditForm(saved, async (values) => {
    const answer = entry ? await sendJson(titlePath(entry.id), 'PUT', bodyOf(values))
      : await sendJson('/v2/aetitles', 'POST', bodyOf(values));
    onSaved(answer);
  }, {
    doneText: t('aetitles.saved'),
    labels: { title: t('aetitles.title'), address: t('aetitles.address'), port: t('aetitles.port'),
      description: t('aetitles.description') },
  });
  const peer = form.values.type === 'dicom';
  return (
    <Dialog title={entry ? t('aetitles.editTitle') : t('aetitles.addTitle')} onClose={onClose}>
      <form class="dialog-form" onSubmit={form.submit} noValidate>
        <div class="field">
          <label for="ae-type">{t('aetitles.kind')}</label>
          <select id="ae-type" value={form.values.type} onChange={form.set('type')} disabled={form.busy || Boolean(entry)}
            data-autofocus>
            <option value="dicom">{t('aetitles.kind.dicom')}</option>
            <option value="wado">{t('aetitles.kind.wado')}</option>
          </select>
        </div>
        {peer && <Field id="ae-title" label={t('aetitles.title')} hint={t('aetitles.titleHint')} form={form} name="title"
          maxLength={16} />}
        <Field id="ae-address" label={t('aetitles.address')} hint={t('aetitles.addressHint')} form={form} name="address" />
        {peer && <Field id="ae-port" label={t('aetitles.port')} hint={t('aetitles.portHint')} form={form} name="port"
          type="number" min="1" max="65535" />}
        <Field id="ae-description" label={t('aetitles.description')} form={form} name="description" />
        {peer && <Field id="ae-tls" label={t('aetitles.tls')} form={form} name="useTlsPort" type="checkbox" />}
        {peer && (
          <div class="field">
            <label for="ae-syntax">{t('aetitles.syntax')}</label>
            <select id="ae-syntax" value={form.values.preferredTransferSyntax}
              onChange={form.set('preferredTransferSyntax')} disabled={form.busy}>
              <option value="">{t('aetitles.syntaxAny')}</option>
              {syntaxes.map((name) => <option value={name}>{name}</option>)}
            </select>
          </div>
        )}
        <fieldset class="rights">
          <legend>{t('aetitles.rights')}</legend>
          {rights.map((right) => (
            <Field id={`ae-${right.name}`} label={t(right.label)} form={form} name={right.name} type="checkbox" />
          ))}
        </fieldset>
        <DialogFormFooter form={form} onClose={onClose} />
      </form>
    </Dialog>
  );
}

function DeleteDialog({ entry, onDone, onClose }) {
  const { busy, error, run: remove } = useRemoval(async () => {
    await request(titlePath(entry.id), { method: 'DELETE' });
    if (entry.certFile) markRestartNeeded();
    announce(t('aetitles.deleted', { title: entry.title || entry.address }));
    onDone();
  });
  return (
    <Dialog title={t('aetitles.deleteTitle')} onClose={onClose} describedBy="ae-delete-question">
      <p id="ae-delete-question">{t('aetitles.deleteQuestion', { title: entry.title || entry.address })}</p>
      {error && <p class="inline-error" role="alert">{refusalText(error)}</p>}
      <div class="dialog-buttons">
        <button type="button" onClick={onClose} data-autofocus>{t('action.cancel')}</button>
        <button type="button" class="danger" onClick={remove} disabled={busy} aria-busy={busy}>
          <Icon name="trash" /> {busy ? t('delete.running') : t('action.delete')}
        </button>
      </div>
    </Dialog>
  );
}

export function AETitles() {
  const result = useLoad(() => Promise.all([getJson('/v2/aetitles'), getJson('/v2/aetitles/transfer-syntaxes')]), []);
  const [editing, setEditing] = useState(null); // {} to add, an entry to edit
  const [deleting, setDeleting] = useState(null);
  useEffect(() => { document.title = t('aetitles.pageTitle'); }, []);
  const [entries, syntaxes] = result.data || [[], []];
  const rightsOf = (entry) => rights.filter((right) => entry[right.name]).map((right) => t(right.label)).join(', ');
  return (
    <>
      <h1>{t('aetitles.heading')}</h1>
      <div class="actions">
        <button type="button" class="primary" onClick={() => setEditing({})}>{t('aetitles.add')}</button>
      </div>
      <section class="results" data-loaded-for={result.loading ? undefined : 'aetitles'} aria-labelledby="ae-caption">
        {result.loading && !result.data && <Loading />}
        {result.error && <ErrorState error={result.error} retry={result.reload} />}
        {result.data && entries.length === 0 && <Empty>{t('aetitles.none')}</Empty>}
        {entries.length > 0 && (
          <div class="table-wrap" tabindex="0" role="region" aria-labelledby="ae-caption">
            <table class="aetitles">
              <caption id="ae-caption" class="visually-hidden">{t('aetitles.caption')}</caption>
              <thead>
                <tr>
                  {['aetitles.title', 'aetitles.address', 'aetitles.port', 'aetitles.tls', 'aetitles.kind',
                    'aetitles.rights', 'aetitles.syntax', 'aetitles.certificate', 'common.actions']
                    .map((key) => <th scope="col">{t(key)}</th>)}
                </tr>
              </thead>
              <tbody>
                {entries.map((entry) => {
                  const name = entry.title || entry.address;
                  return (
                    <tr key={entry.id} data-id={entry.id}>
                      <td>{entry.title}</td>
                      <td>{entry.address}</td>
                      <td class="numeric">{entry.type === 'dicom' ? entry.port : ''}</td>
                      <td>{entry.type === 'dicom' ? (entry.useTlsPort ? t('common.yes') : t('common.no')) : ''}</td>
                      <td>{t(`aetitles.kind.${entry.type}`)}</td>
                      <td>{rightsOf(entry)}</td>
                      <td>{entry.preferredTransferSyntax}</td>
                      <td>
                        <CertificateActions path={`${titlePath(entry.id)}/certificate`} named={Boolean(entry.certFile)}
                          name={name} onChanged={result.reload} />
                      </td>
                      <td>
                        <div class="actions">
                          <button type="button" onClick={() => setEditing(entry)}
                            aria-label={t('action.editOf', { title: name })}>{t('action.edit')}</button>
                          {entry.type === 'dicom' && (
                            <TestButton label={t('aetitles.echo')}
                              run={() => sendJson(`${titlePath(entry.id)}/echo?timeout=5`, 'POST')} />
                          )}
                          <button type="button" class="danger-outline" onClick={() => setDeleting(entry)}
                            aria-label={t('action.deleteOf', { title: name })}>
                            <Icon name="trash" /> {t('action.delete')}
                          </button>
                        </div>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>
      {editing && (
        <AETitleForm entry={editing.id ? editing : null} syntaxes={syntaxes} onClose={() => setEditing(null)}
          onSaved={() => { setEditing(null); result.reload(); }} />
      )}
      {deleting && (
        <DeleteDialog entry={deleting} onClose={() => setDeleting(null)}
          onDone={() => { setDeleting(null); result.reload(); }} />
      )}
    </>
  );
}
