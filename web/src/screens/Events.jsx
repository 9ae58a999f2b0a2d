// Monitoring: the notification events with the resource's filters, sort and
// pages (all in the address bar); delete, restart, restart every failed one,
// clean up.
import { useEffect, useState } from 'preact/hooks';
import { getJson, listItems, request } from '../api.js';
import { t } from '../i18n.js';
import { toDicomDate } from '../format.js';
import { Link, navigate } from '../router.jsx';
import { announce, Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { refusalText } from '../components/forms.jsx';
import { Icon } from '../components/icons.jsx';
import { Pager } from '../components/Pager.jsx';
import { listAddress, listStateOf, pageSizes } from '../listAddress.js';

const filterNames = ['type', 'status', 'subscriber', 'date', 'from', 'to'];
const sortKeys = ['event-type', 'subscriber', 'status', 'date'];

export function MonitoringNav({ path }) {
  const links = [['/monitoring/events', 'events.heading'], ['/monitoring/subscriptions', 'subscriptions.heading'],
    ['/monitoring/log', 'log.heading']];
  return (
    <nav class="sub-nav" aria-label={t('nav.monitoring')}>
      {links.map(([href, key]) => (
        <Link href={href} aria-current={path === href ? 'page' : undefined}>{t(key)}</Link>
      ))}
    </nav>
  );
}

// A status of the resource in the current language; an unknown one as it is.
function stateName(status) {
  const name = t(`events.state.${status}`);
  return name === `events.state.${status}` ? status : name;
}

const stateOf = (query) => listStateOf(query, filterNames, sortKeys);
const addressOf = (state) => listAddress('/monitoring/events', state, filterNames);

function apiQuery({ filters, sort, direction }) {
  const query = new URLSearchParams();
  const put = (item, value) => value && query.set(item, value);
  put('event-type', filters.type);
  put('status', filters.status);
  put('subscriber', filters.subscriber.trim());
  put('event-date', toDicomDate(filters.date));
  put('event-date-after', toDicomDate(filters.from));
  put('event-date-before', toDicomDate(filters.to));
  query.set(direction === 'asc' ? 'sort-by-asc' : 'sort-by-desc', sort);
  return query.toString();
}

function Filters({ state, types, statuses }) {
  const [form, setForm] = useState(state.filters);
  useEffect(() => setForm(state.filters), [JSON.stringify(state.filters)]);
  const set = (name) => (event) => setForm({ ...form, [name]: event.target.value });
  const apply = (filters) => navigate(addressOf({ ...state, filters, page: 1 }));
  const select = (id, name, label, values, text = (value) => value) => (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={form[name]} onChange={set(name)}>
        <option value="">{t('filters.any')}</option>
        {values.map((value) => <option value={value}>{text(value)}</option>)}
      </select>
    </div>
  );
  const input = (id, name, label, type = 'text') => (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} type={type} value={form[name]} onInput={set(name)} />
    </div>
  );
  return (
    <form class="filters" role="search" aria-label={t('events.filters')}
      onSubmit={(event) => { event.preventDefault(); apply(form); }}>
      <div class="filter-fields">
        {select('e-type', 'type', t('events.type'), types)}
        {select('e-status', 'status', t('events.status'), statuses, stateName)}
        {input('e-subscriber', 'subscriber', t('events.subscriber'))}
        {input('e-date', 'date', t('events.day'), 'date')}
        {input('e-from', 'from', t('filters.from'), 'date')}
        {input('e-to', 'to', t('filters.to'), 'date')}
      </div>
      <div class="filter-buttons">
        <button type="submit" class="primary">{t('filters.search')}</button>
        <button type="button" onClick={() => apply(Object.fromEntries(filterNames.map((name) => [name, ''])))}>
          {t('filters.clear')}
        </button>
      </div>
    </form>
  );
}

function SortHeader({ sortKey, label, state }) {
  const active = state.sort === sortKey;
  const next = active && state.direction === 'asc' ? 'desc' : 'asc';
  return (
    <th scope="col" aria-sort={active ? (state.direction === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <button type="button" class="sort"
        onClick={() => navigate(addressOf({ ...state, sort: sortKey, direction: next, page: 1 }))}>
        {label}
        <span aria-hidden="true" class="sort-mark">{active ? (state.direction === 'asc' ? '▲' : '▼') : '↕'}</span>
      </button>
    </th>
  );
}

// A request that answers only with its status, run from a button.
function useAction(reload) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = async (path, method, doneText) => {
    setBusy(true);
    setError(null);
    try {
      await request(path, { method });
      announce(doneText);
      reload();
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

export function Events({ path, query }) {
  const state = stateOf(query);
  const result = useLoad(() => listItems(`/v2/events?${apiQuery(state)}`, (state.page - 1) * state.size, state.size),
    [query.toString()]);
  const lists = useLoad(() => Promise.all([getJson('/v2/events/types'), getJson('/v2/events/statuses')]), []);
  const action = useAction(result.reload);
  useEffect(() => { document.title = t('events.pageTitle'); }, []);
  const [types, statuses] = lists.data || [[], []];
  const rows = result.data?.rows || [];
  return (
    <>
      <h1>{t('nav.monitoring')}</h1>
      <MonitoringNav path={path} />
      <h2>{t('events.heading')}</h2>
      <Filters state={state} types={types} statuses={statuses} />
      <div class="screen-actions">
        <button type="button" disabled={action.busy}
          onClick={() => action.run('/v2/events/restart-failed', 'POST', t('events.restartedFailed'))}>
          {t('events.restartFailed')}
        </button>
        <button type="button" disabled={action.busy}
          onClick={() => action.run('/v2/events/cleanup', 'POST', t('events.cleanedUp'))}>
          {t('events.cleanup')}
        </button>
        {action.error && <span class="inline-error" role="alert">{refusalText(action.error)}</span>}
      </div>
      <section class="results" aria-labelledby="events-caption"
        data-loaded-for={result.loading ? undefined : result.loadedFor}>
        {result.loading && !result.data && <Loading />}
        {result.error && <ErrorState error={result.error} retry={result.reload} />}
        {result.data && rows.length === 0 && !result.loading && <Empty>{t('events.none')}</Empty>}
        {rows.length > 0 && (
          <>
            <div class="table-wrap" tabindex="0" role="region" aria-labelledby="events-caption" aria-busy={result.loading}>
              <table class="events">
                <caption id="events-caption" class="visually-hidden">{t('events.caption')}</caption>
                <thead>
                  <tr>
                    <SortHeader sortKey="event-type" label={t('events.type')} state={state} />
                    <SortHeader sortKey="subscriber" label={t('events.subscriber')} state={state} />
                    <SortHeader sortKey="status" label={t('events.status')} state={state} />
                    <SortHeader sortKey="date" label={t('events.time')} state={state} />
                    <th scope="col">{t('events.sentAt')}</th>
                    <th scope="col">{t('events.context')}</th>
                    <th scope="col">{t('common.actions')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((event) => (
                    <tr key={event.id} data-status={event.status}>
                      <td>{event['event-type']}</td>
                      <td class="value">{event.subscriber}</td>
                      <td class={`status-${event.status}`}>{stateName(event.status)}</td>
                      <td>{event.datetime}</td>
                      <td>{event['notification-datetime'] || ''}</td>
                      <td class="value mono context">{event.context}</td>
                      <td>
                        <div class="actions">
                          {event.status === 'failed' && (
                            <button type="button" disabled={action.busy}
                              aria-label={t('events.restartOf', { id: event.id })}
                              onClick={() => action.run(`/v2/events/${event.id}/restart`, 'POST', t('events.restarted'))}>
                              {t('events.restart')}
                            </button>
                          )}
                          <button type="button" class="danger-outline" disabled={action.busy}
                            aria-label={t('events.deleteOf', { id: event.id })}
                            onClick={() => action.run(`/v2/events/${event.id}`, 'DELETE', t('events.deleted'))}>
                            <Icon name="trash" /> {t('action.delete')}
                          </button>
                        </div>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <Pager page={state.page} size={state.size} total={result.data.total} sizes={pageSizes}
              onPage={(page) => navigate(addressOf({ ...state, page }))}
              onSize={(size) => navigate(addressOf({ ...state, size, page: 1 }))} />
          </>
        )}
      </section>
    </>
  );
}
