// The study list: the API's filters, sort by column, item pages; all of it
// lives in the address bar.
import { useEffect, useState } from 'preact/hooks';
import { listStudies } from '../api.js';
import { t } from '../i18n.js';
import { dicomDate, isoDate, nameSearchPattern, personName, toDicomDate } from '../format.js';
import { Link, navigate } from '../router.jsx';
import { announce, Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { Pager } from '../components/Pager.jsx';
import { listAddress, listStateOf, pageSizes } from '../listAddress.js';

export const modalities = ['CT', 'MR', 'CR', 'DX', 'US', 'MG', 'NM', 'PT', 'XA', 'RF', 'SR', 'OT', 'DOC'];
const filterNames = ['name', 'pid', 'acc', 'mod', 'from', 'to', 'sex', 'dob'];

const columns = [
  { key: 'patientName', label: 'study.patientName', cell: (s) => personName(s.patient.name), link: true },
  { key: 'pid', label: 'study.patientId', cell: (s) => s.patient.id },
  { key: 'patientSex', label: 'study.sex', cell: (s) => s.patient.sex },
  { key: 'patientDob', label: 'study.birthDate', cell: (s) => dicomDate(s.patient.dob) },
  { key: 'date', label: 'study.date', cell: (s) => dicomDate(s.date) },
  { key: 'modality', label: 'study.modality', cell: (s) => s.modality.split('\\').join(', ') },
  { key: 'accessionNumber', label: 'study.accession', cell: (s) => s.accessionNumber },
  { key: null, label: 'study.description', cell: (s) => s.description },
  { key: null, label: 'study.series', cell: (s) => s.seriesCount, numeric: true },
  { key: null, label: 'study.objects', cell: (s) => s.objectsCount, numeric: true },
];

// The screen's state as the address bar holds it.
const sortKeys = columns.filter((column) => column.key).map((column) => column.key);
const stateOf = (query) => listStateOf(query, filterNames, sortKeys);
const addressOf = (state) => listAddress('/studies', state, filterNames);

// The API's query items for the filters.
function apiQuery(state) {
  const { filters } = state;
  const query = new URLSearchParams();
  const put = (item, value) => value && query.set(item, value);
  put('patient-name', nameSearchPattern(filters.name));
  put('patient-id', filters.pid.trim());
  put('accession-number', filters.acc.trim());
  put('modality', filters.mod.split(',').filter(Boolean).join('|'));
  put('study-date-after', toDicomDate(filters.from));
  put('study-date-before', toDicomDate(filters.to));
  put('patient-sex', filters.sex);
  put('patient-dob', toDicomDate(filters.dob));
  query.set(state.direction === 'asc' ? 'sort-by-asc' : 'sort-by-desc', state.sort);
  return query.toString();
}

function presetRange(days) {
  const today = new Date();
  const from = new Date(today);
  from.setDate(today.getDate() - (days - 1));
  return { from: isoDate(from), to: isoDate(today) };
}

function Filters({ state }) {
  const [form, setForm] = useState(state.filters);
  useEffect(() => setForm(state.filters), [JSON.stringify(state.filters)]);
  const set = (name) => (event) => setForm({ ...form, [name]: event.target.value });
  const chosen = form.mod.split(',').filter(Boolean);
  const toggle = (modality) => {
    const next = chosen.includes(modality) ? chosen.filter((m) => m !== modality) : [...chosen, modality];
    setForm({ ...form, mod: next.join(',') });
  };
  const apply = (filters) => navigate(addressOf({ ...state, filters, page: 1 }));
  const submit = (event) => {
    event.preventDefault();
    apply(form);
  };
  const clear = () => apply(Object.fromEntries(filterNames.map((name) => [name, ''])));
  const preset = (range) => apply({ ...form, ...range });
  return (
    <form class="filters" role="search" aria-label={t('filters.label')} onSubmit={submit}>
      <div class="filter-fields">
        <div class="field">
          <label for="f-name">{t('study.patientName')}</label>
          <input id="f-name" value={form.name} onInput={set('name')} aria-describedby="f-name-hint" />
          <small id="f-name-hint">{t('filters.nameHint')}</small>
        </div>
        <div class="field">
          <label for="f-pid">{t('study.patientId')}</label>
          <input id="f-pid" value={form.pid} onInput={set('pid')} />
        </div>
        <div class="field">
          <label for="f-acc">{t('study.accession')}</label>
          <input id="f-acc" value={form.acc} onInput={set('acc')} />
        </div>
        <div class="field">
          <label for="f-sex">{t('study.sex')}</label>
          <select id="f-sex" value={form.sex} onChange={set('sex')}>
            <option value="">{t('filters.any')}</option>
            <option value="F">{t('sex.F')}</option>
            <option value="M">{t('sex.M')}</option>
            <option value="O">{t('sex.O')}</option>
          </select>
        </div>
        <div class="field">
          <label for="f-dob">{t('study.birthDate')}</label>
          <input id="f-dob" type="date" value={form.dob} onInput={set('dob')} />
        </div>
        <fieldset class="field dates">
          <legend>{t('study.date')}</legend>
          <label for="f-from">{t('filters.from')}</label>
          <input id="f-from" type="date" value={form.from} onInput={set('from')} />
          <label for="f-to">{t('filters.to')}</label>
          <input id="f-to" type="date" value={form.to} onInput={set('to')} />
          <div class="presets">
            <button type="button" class="link" onClick={() => preset(presetRange(1))}>{t('filters.today')}</button>
            <button type="button" class="link" onClick={() => preset(presetRange(7))}>{t('filters.last7')}</button>
            <button type="button" class="link" onClick={() => preset(presetRange(30))}>{t('filters.last30')}</button>
            <button type="button" class="link" onClick={() => preset({ from: '', to: '' })}>{t('filters.anyDate')}</button>
          </div>
        </fieldset>
      </div>
      <fieldset class="modalities">
        <legend>{t('study.modality')}</legend>
        {modalities.map((modality) => (
          <label class="chip">
            <input type="checkbox" checked={chosen.includes(modality)} onChange={() => toggle(modality)} />
            {modality}
          </label>
        ))}
      </fieldset>
      <div class="filter-buttons">
        <button type="submit" class="primary">{t('filters.search')}</button>
        <button type="button" onClick={clear}>{t('filters.clear')}</button>
      </div>
    </form>
  );
}

function SortHeader({ column, state }) {
  const label = t(column.label);
  if (!column.key) return <th scope="col" class={column.numeric ? 'numeric' : ''}>{label}</th>;
  const active = state.sort === column.key;
  const next = active && state.direction === 'asc' ? 'desc' : 'asc';
  const sortBy = () => navigate(addressOf({ ...state, sort: column.key, direction: next, page: 1 }));
  return (
    <th scope="col" aria-sort={active ? (state.direction === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <button type="button" class="sort" onClick={sortBy}>
        {label}
        <span aria-hidden="true" class="sort-mark">{active ? (state.direction === 'asc' ? '▲' : '▼') : '↕'}</span>
      </button>
    </th>
  );
}

function StudyPager({ state, total }) {
  return <Pager page={state.page} size={state.size} total={total} sizes={pageSizes}
    onPage={(page) => navigate(addressOf({ ...state, page }))}
    onSize={(size) => navigate(addressOf({ ...state, size, page: 1 }))} />;
}

export function StudyList({ query }) {
  const state = stateOf(query);
  // The address is the state: any change of it loads the list again.
  const result = useLoad(() => listStudies(apiQuery(state), (state.page - 1) * state.size, state.size),
    [query.toString()]);
  useEffect(() => { document.title = t('studies.pageTitle'); }, []);
  useEffect(() => {
    if (result.data) announce(t('studies.found', { count: result.data.total }));
  }, [result.data]);
  return (
    <>
      <h1>{t('studies.heading')}</h1>
      <Filters state={state} />
      <section aria-labelledby="results-heading" class="results"
        data-loaded-for={result.loading ? undefined : result.loadedFor}>
        <h2 id="results-heading" class="visually-hidden">{t('studies.results')}</h2>
        {result.loading && !result.data && <Loading />}
        {result.error && <ErrorState error={result.error} retry={result.reload} />}
        {result.data && result.data.rows.length === 0 && !result.loading && <Empty>{t('studies.none')}</Empty>}
        {result.data && result.data.rows.length > 0 && (
          <>
            <div class="table-wrap" aria-busy={result.loading} tabindex="0" role="region"
              aria-labelledby="results-heading">
              <table class="studies">
                <caption class="visually-hidden">{t('studies.caption')}</caption>
                <thead>
                  <tr>{columns.map((column) => <SortHeader column={column} state={state} />)}</tr>
                </thead>
                <tbody>
                  {result.data.rows.map((study) => (
                    <tr key={study.uid}>
                      {columns.map((column) => (
                        <td class={column.numeric ? 'numeric' : ''}>
                          {column.link
                            ? <Link href={`/studies/${encodeURIComponent(study.uid)}`}>
                                {column.cell(study) || t('study.unnamed')}
                              </Link>
                            : column.cell(study)}
                        </td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <StudyPager state={state} total={result.data.total} />
          </>
        )}
      </section>
    </>
  );
}
