// Monitoring: who is told of which event; by type, add (type and an address
// such as email://… or amqp://…), remove.
import { useEffect, useState } from 'preact/hooks';
import { getJson, listItems } from '../api.js';
import { t } from '../i18n.js';
import { navigate } from '../router.jsx';
import { announce, Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { Field, FormError, refusalText, SaveButton, sendJson, useEditForm } from '../components/forms.jsx';
import { Icon } from '../components/icons.jsx';
import { MonitoringNav } from './Events.jsx';

function AddForm({ types, onAdded }) {
  const blank = { 'event-type': types[0] || '', subscriber: '' };
  const form = useEditForm(blank, async (values) => {
    await sendJson('/v2/subscriptions', 'POST', values);
    form.setValues(blank);
    onAdded();
  }, {
    doneText: t('subscriptions.added'),
    labels: { subscriber: t('subscriptions.address'), 'event-type': t('events.type') },
    statusTexts: { 406: t('subscriptions.present') },
  });
  return (
    <form class="panel" onSubmit={form.submit} noValidate aria-labelledby="subscription-add-heading">
      <h2 id="subscription-add-heading">{t('subscriptions.add')}</h2>
      <div class="field">
        <label for="sub-type">{t('events.type')}</label>
        <select id="sub-type" value={form.values['event-type']} onChange={form.set('event-type')} disabled={form.busy}>
          {types.map((type) => <option value={type}>{type}</option>)}
        </select>
      </div>
      <Field id="sub-address" label={t('subscriptions.address')} hint={t('subscriptions.addressHint')} form={form}
        name="subscriber" />
      <FormError form={form} />
      <div class="form-buttons"><SaveButton form={form} label={t('subscriptions.addButton')} /></div>
    </form>
  );
}

export function Subscriptions({ path, query }) {
  const type = query.get('type') || '';
  const result = useLoad(() => listItems(`/v2/subscriptions${type ? `?event-type=${encodeURIComponent(type)}` : ''}`,
    0, 1000), [type]);
  const types = useLoad(() => getJson('/v2/events/types'), []);
  const [error, setError] = useState(null);
  useEffect(() => { document.title = t('subscriptions.pageTitle'); }, []);
  const remove = async (entry) => {
    setError(null);
    const parameters = new URLSearchParams({ 'event-type': entry['event-type'], subscriber: entry.subscriber });
    try {
      await sendJson(`/v2/subscriptions?${parameters}`, 'DELETE');
      announce(t('subscriptions.removed'));
      result.reload();
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    }
  };
  const rows = result.data?.rows || [];
  return (
    <>
      <h1>{t('nav.monitoring')}</h1>
      <MonitoringNav path={path} />
      <h2>{t('subscriptions.heading')}</h2>
      <div class="filters">
        <div class="field">
          <label for="sub-filter">{t('subscriptions.byType')}</label>
          <select id="sub-filter" value={type}
            onChange={(event) => navigate(`/monitoring/subscriptions${event.target.value
              ? `?type=${encodeURIComponent(event.target.value)}` : ''}`)}>
            <option value="">{t('filters.any')}</option>
            {(types.data || []).map((name) => <option value={name}>{name}</option>)}
          </select>
        </div>
      </div>
      <section class="results" aria-labelledby="subscriptions-caption"
        data-loaded-for={result.loading ? undefined : result.loadedFor || 'all'}>
        {result.loading && !result.data && <Loading />}
        {result.error && <ErrorState error={result.error} retry={result.reload} />}
        {error && <p class="inline-error" role="alert">{refusalText(error)}</p>}
        {result.data && rows.length === 0 && <Empty>{t('subscriptions.none')}</Empty>}
        {rows.length > 0 && (
          <div class="table-wrap" tabindex="0" role="region" aria-labelledby="subscriptions-caption">
            <table>
              <caption id="subscriptions-caption" class="visually-hidden">{t('subscriptions.heading')}</caption>
              <thead>
                <tr>
                  <th scope="col">{t('events.type')}</th>
                  <th scope="col">{t('subscriptions.address')}</th>
                  <th scope="col">{t('common.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((entry) => (
                  <tr>
                    <td>{entry['event-type']}</td>
                    <td class="value">{entry.subscriber}</td>
                    <td>
                      <button type="button" class="danger-outline" onClick={() => remove(entry)}
                        aria-label={t('subscriptions.removeOf', { type: entry['event-type'], address: entry.subscriber })}>
                        <Icon name="trash" /> {t('schedule.remove')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>
      {types.data && <AddForm types={types.data} onAdded={result.reload} />}
    </>
  );
}
