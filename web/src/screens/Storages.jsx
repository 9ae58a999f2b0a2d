// Storage: the folders that hold the stored objects, their free space and
// state; add, edit, delete (keeping or removing the files, asked explicitly).
import { useEffect, useState } from 'preact/hooks';
import { getJson, request } from '../api.js';
import { t } from '../i18n.js';
import { megabytes } from '../format.js';
import { Dialog } from '../components/Dialog.jsx';
import { announce, Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { DialogFormFooter, Field, refusalText, sendJson, useEditForm, useRemoval } from '../components/forms.jsx';
import { Icon } from '../components/icons.jsx';

const storagePath = (id) => `/v2/storages/${encodeURIComponent(id)}`;

function StorageForm({ device, onSaved, onClose }) {
  const saved = device ? { storagePath: device.storagePath, enabled: device.enabled } : { storagePath: '', enabled: true };
  const form = useEditForm(saved, async (values) => {
    if (device) await sendJson(storagePath(device.id), 'PUT', { id: device.id, ...values });
    else await sendJson('/v2/storages', 'POST', values);
    onSaved();
  }, { doneText: t('storages.saved'), labels: { storagePath: t('storages.path') } });
  return (
    <Dialog title={device ? t('storages.editTitle') : t('storages.addTitle')} onClose={onClose}>
      <form class="dialog-form" onSubmit={form.submit} noValidate>
        <Field id="storage-path" label={t('storages.path')} hint={t('storages.pathHint')} form={form} name="storagePath"
          data-autofocus />
        <Field id="storage-enabled" label={t('storages.enabled')} form={form} name="enabled" type="checkbox" />
        <DialogFormFooter form={form} onClose={onClose} />
      </form>
    </Dialog>
  );
}

// Two explicit choices: rows and files go, or the rows go and the files stay.
function DeleteDialog({ device, onDone, onClose }) {
  const { busy, error, run: remove } = useRemoval(async (removeFiles) => {
    await request(`${storagePath(device.id)}?remove-files=${removeFiles}`, { method: 'DELETE' });
    announce(t('storages.deleted', { path: device.storagePath }));
    onDone();
  });
  return (
    <Dialog title={t('storages.deleteTitle')} onClose={onClose} describedBy="storage-delete-question">
      <div id="storage-delete-question">
        <p>{t('storages.deleteQuestion', { path: device.storagePath })}</p>
        <p>{t('storages.deleteChoices')}</p>
      </div>
      {error && <p class="inline-error" role="alert">{refusalText(error, { statusTexts: { 503: t('storages.busy') } })}</p>}
      <div class="dialog-buttons wrap">
        <button type="button" onClick={onClose} data-autofocus>{t('action.cancel')}</button>
        <button type="button" class="danger-outline" onClick={() => remove(false)} disabled={busy}>
          {t('storages.keepFiles')}
        </button>
        <button type="button" class="danger" onClick={() => remove(true)} disabled={busy} aria-busy={busy}>
          <Icon name="trash" /> {t('storages.removeFiles')}
        </button>
      </div>
    </Dialog>
  );
}

export function Storages() {
  const result = useLoad(() => getJson('/v2/storages'), []);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  useEffect(() => { document.title = t('storages.pageTitle'); }, []);
  const devices = result.data || [];
  const done = () => { setEditing(null); setDeleting(null); result.reload(); };
  return (
    <>
      <h1>{t('storages.heading')}</h1>
      <div class="actions">
        <button type="button" class="primary" onClick={() => setEditing({})}>{t('storages.add')}</button>
      </div>
      <section class="results" data-loaded-for={result.loading ? undefined : 'storages'} aria-labelledby="storage-caption">
        {result.loading && !result.data && <Loading />}
        {result.error && <ErrorState error={result.error} retry={result.reload} />}
        {result.data && devices.length === 0 && <Empty>{t('storages.none')}</Empty>}
        {devices.length > 0 && (
          <div class="table-wrap" tabindex="0" role="region" aria-labelledby="storage-caption">
            <table>
              <caption id="storage-caption" class="visually-hidden">{t('storages.caption')}</caption>
              <thead>
                <tr>
                  <th scope="col">{t('storages.path')}</th>
                  <th scope="col" class="numeric">{t('storages.freeSpace')}</th>
                  <th scope="col">{t('storages.state')}</th>
                  <th scope="col">{t('common.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {devices.map((device) => (
                  <tr key={device.id}>
                    <td class="mono">{device.storagePath}</td>
                    <td class="numeric">{device.enabled ? megabytes(device.freeSpace) : ''}</td>
                    <td>{device.enabled ? t('storages.stateEnabled') : t('storages.stateDisabled')}</td>
                    <td>
                      <div class="actions">
                        <button type="button" onClick={() => setEditing(device)}
                          aria-label={t('action.editOf', { title: device.storagePath })}>{t('action.edit')}</button>
                        <button type="button" class="danger-outline" onClick={() => setDeleting(device)}
                          aria-label={t('action.deleteOf', { title: device.storagePath })}>
                          <Icon name="trash" /> {t('action.delete')}
                        </button>
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>
      {editing && <StorageForm device={editing.id ? editing : null} onClose={() => setEditing(null)} onSaved={done} />}
      {deleting && <DeleteDialog device={deleting} onClose={() => setDeleting(null)} onDone={done} />}
    </>
  );
}
