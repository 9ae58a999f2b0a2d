// Maintenance: the weekly schedule of the background tasks, archiving and
// the removal of old studies.
import { useEffect, useState } from 'preact/hooks';
import { getJson, request } from '../api.js';
import { t } from '../i18n.js';
import { Dialog } from '../components/Dialog.jsx';
import { announce, Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { DialogFormFooter, Field, refusalText, sendJson, SettingsPanel, TestButton, useEditForm, useRemoval }
  from '../components/forms.jsx';
import { CertificateActions } from '../components/CertificateActions.jsx';
import { Icon } from '../components/icons.jsx';

const schedulePath = (id) => `/v2/tasks/schedule/${encodeURIComponent(id)}`;
const taskKinds = ['schedule.task0', 'schedule.task1', 'schedule.task2', 'schedule.task3'];
const days = ['schedule.day0', 'schedule.day1', 'schedule.day2', 'schedule.day3', 'schedule.day4', 'schedule.day5',
  'schedule.day6'];
const shortTime = (text) => (text || '').slice(0, 5);

function ScheduleForm({ item, onSaved, onClose }) {
  const saved = item
    ? { taskType: String(item.taskType), dayOfWeek: String(item.dayOfWeek), startTime: shortTime(item.startTime),
      endTime: shortTime(item.endTime) }
    : { taskType: '0', dayOfWeek: '0', startTime: '', endTime: '' };
  const form = useEditForm(saved, async (values) => {
    const body = { ...values, taskType: Number(values.taskType), dayOfWeek: Number(values.dayOfWeek) };
    if (item) await sendJson(schedulePath(item.id), 'PUT', body);
    else await sendJson('/v2/tasks/schedule', 'POST', body);
    onSaved();
  }, { doneText: t('schedule.saved'), labels: { startTime: t('schedule.start'), endTime: t('schedule.end') } });
  const select = (id, name, label, keys) => (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={form.values[name]} onChange={form.set(name)} disabled={form.busy}>
        {keys.map((key, index) => <option value={String(index)}>{t(key)}</option>)}
      </select>
    </div>
  );
  return (
    <Dialog title={item ? t('schedule.editTitle') : t('schedule.addTitle')} onClose={onClose}>
      <form class="dialog-form" onSubmit={form.submit} noValidate>
        {select('schedule-task', 'taskType', t('schedule.task'), taskKinds)}
        {select('schedule-day', 'dayOfWeek', t('schedule.day'), days)}
        <Field id="schedule-start" label={t('schedule.start')} hint={t('schedule.timeHint')} form={form} name="startTime"
          type="time" />
        <Field id="schedule-end" label={t('schedule.end')} hint={t('schedule.timeHint')} form={form} name="endTime"
          type="time" />
        <DialogFormFooter form={form} onClose={onClose} />
      </form>
    </Dialog>
  );
}

function RemoveButton({ item, label, onDone }) {
  const { busy, error, run: remove } = useRemoval(async () => {
    await request(schedulePath(item.id), { method: 'DELETE' });
    announce(t('schedule.removed'));
    onDone();
  });
  return (
    <>
      <button type="button" class="danger-outline" onClick={remove} disabled={busy} aria-label={label}>
        <Icon name="trash" /> {t('schedule.remove')}
      </button>
      {error && <span class="inline-error" role="alert">{refusalText(error)}</span>}
    </>
  );
}

function Schedule() {
  const result = useLoad(() => getJson('/v2/tasks/schedule'), []);
  const [editing, setEditing] = useState(null);
  const items = result.data || [];
  const done = () => { setEditing(null); result.reload(); };
  const describe = (item) => `${t(taskKinds[item.taskType] || 'schedule.task0')}, ${t(days[item.dayOfWeek] || days[0])}`;
  return (
    <section class="panel results" aria-labelledby="schedule-heading"
      data-loaded-for={result.loading ? undefined : 'schedule'}>
      <h2 id="schedule-heading">{t('schedule.heading')}</h2>
      <div class="actions">
        <button type="button" class="primary" onClick={() => setEditing({})}>{t('schedule.add')}</button>
      </div>
      {result.loading && !result.data && <Loading />}
      {result.error && <ErrorState error={result.error} retry={result.reload} />}
      {result.data && items.length === 0 && <Empty>{t('schedule.none')}</Empty>}
      {items.length > 0 && (
        <div class="table-wrap" tabindex="0" role="region" aria-labelledby="schedule-heading">
          <table class="schedule">
            <thead>
              <tr>
                <th scope="col">{t('schedule.task')}</th>
                <th scope="col">{t('schedule.day')}</th>
                <th scope="col">{t('schedule.start')}</th>
                <th scope="col">{t('schedule.end')}</th>
                <th scope="col">{t('common.actions')}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((item) => (
                <tr key={item.id} data-id={item.id}>
                  <td>{t(taskKinds[item.taskType] || 'schedule.task0')}</td>
                  <td>{t(days[item.dayOfWeek] || days[0])}</td>
                  <td>{shortTime(item.startTime)}</td>
                  <td>{shortTime(item.endTime)}</td>
                  <td>
                    <div class="actions">
                      <button type="button" onClick={() => setEditing(item)}
                        aria-label={t('action.editOf', { title: describe(item) })}>{t('action.edit')}</button>
                      <RemoveButton item={item} label={t('schedule.removeOf', { title: describe(item) })}
                        onDone={result.reload} />
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {editing && <ScheduleForm item={editing.id ? editing : null} onClose={() => setEditing(null)} onSaved={done} />}
    </section>
  );
}

// A task action that answers only with its status (restart of archiving).
function ActionButton({ path, label, doneText }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await request(path, { method: 'POST' });
      announce(doneText);
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="actions">
      <button type="button" onClick={run} disabled={busy} aria-busy={busy}>{label}</button>
      {error && <span class="inline-error" role="alert">{refusalText(error)}</span>}
    </div>
  );
}

// The regional PACS the uploads go to: its settings, Echo, Restart uploads
// and its certificate.
function RegionalPacs() {
  const [certificate, setCertificate] = useState(null);
  const readCertificate = () => getJson('/v2/tasks/regional-pacs')
    .then((settings) => setCertificate(settings.certFile || ''), () => {});
  useEffect(readCertificate, []);
  const milliseconds = (name, label) => ({ name, label, hint: t('regional.msHint'), type: 'number', min: 1 });
  return (
    <SettingsPanel id="regional" heading={t('regional.heading')} path="/v2/tasks/regional-pacs" fields={[
      { name: 'enabled', label: t('regional.enabled'), type: 'checkbox' },
      { name: 'aetitle', label: t('aetitles.title'), hint: t('aetitles.titleHint'), maxLength: 16 },
      { name: 'address', label: t('aetitles.address'), hint: t('aetitles.addressHint') },
      { name: 'port', label: t('aetitles.port'), hint: t('aetitles.portHint'), type: 'number', min: 1, max: 65535 },
      { name: 'useTlsPort', label: t('aetitles.tls'), type: 'checkbox' },
      { name: 'useExtendedSearch', label: t('regional.extendedSearch'), type: 'checkbox' },
      { name: 'verificateSend', label: t('regional.commitment'), type: 'checkbox' },
      milliseconds('dcmConnectionTimeout', t('regional.connectionTimeout')),
      milliseconds('tcpConnectionTimeout', t('regional.tcpTimeout')),
      milliseconds('dataTransferTimeout', t('regional.transferTimeout')),
    ]}>
      {(form) => (
        <div class="test-row">
          {form.dirty ? <span class="hint">{t('settings.saveFirst')}</span>
            : <TestButton label={t('aetitles.echo')} run={() => sendJson('/v2/tasks/regional-pacs/echo?timeout=5', 'POST')} />}
          <ActionButton path="/v2/tasks/regional-pacs/restart" label={t('regional.restart')}
            doneText={t('regional.restarted')} />
          {certificate !== null && (
            <CertificateActions path="/v2/tasks/regional-pacs/certificate" named={Boolean(certificate)}
              name={t('regional.heading')} onChanged={readCertificate} />
          )}
        </div>
      )}
    </SettingsPanel>
  );
}

// The compression levels, each labelled by what it makes of the objects;
// the lossy ones discard image detail for good and are saved only once
// confirmed.
const compressionLevelLabels = ['archiving.level0', 'archiving.level1', 'archiving.level2', 'archiving.level3',
  'archiving.level4', 'archiving.level5', 'archiving.level6', 'archiving.level7', 'archiving.level8',
  'archiving.level9'];
const lossyCompressionLevels = [1, 5, 7, 9];

function confirmCompressionLevel(values, saved) {
  const level = Number(values.compressionLevel);
  if (!lossyCompressionLevels.includes(level) || level === Number(saved.compressionLevel)) return true;
  return window.confirm(t('archiving.lossyQuestion', { level: String(level) }));
}

export function Maintenance() {
  useEffect(() => { document.title = t('maintenance.pageTitle'); }, []);
  return (
    <>
      <h1>{t('maintenance.heading')}</h1>
      <Schedule />
      <RegionalPacs />
      <SettingsPanel id="archiving" heading={t('archiving.heading')} path="/v2/tasks/archiving"
        bodyOf={(values) => ({ ...values, compressionLevel: Number(values.compressionLevel) })}
        confirmSave={confirmCompressionLevel} fields={[
        { name: 'compressionLevel', label: t('archiving.level'), hint: t('archiving.levelHint'), type: 'select',
          options: compressionLevelLabels.map((key, level) => [level, t(key)]) },
        { name: 'uncompressedStoreDays', label: t('archiving.days'), hint: t('archiving.daysHint'), type: 'number',
          min: 0 },
      ]}>
        <ActionButton path="/v2/tasks/archiving/restart" label={t('archiving.restart')} doneText={t('archiving.restarted')} />
      </SettingsPanel>
      <SettingsPanel id="removing-oldest" heading={t('removingOldest.heading')} path="/v2/tasks/removing-oldest" fields={[
        { name: 'storeDays', label: t('removingOldest.days'), hint: t('removingOldest.daysHint'), type: 'number', min: 0 },
      ]} />
      <SettingsPanel id="removing-by-storage" heading={t('removingByStorage.heading')}
        path="/v2/tasks/removing-by-storage" fields={[
          { name: 'enabled', label: t('removingByStorage.enabled'), type: 'checkbox' },
          { name: 'threshold', label: t('removingByStorage.threshold'), hint: t('removingByStorage.thresholdHint'),
            type: 'number', min: 0 },
          { name: 'removeNotUploaded', label: t('removingByStorage.notUploaded'), type: 'checkbox' },
        ]} />
    </>
  );
}
