// Monitoring: the tail of the log, followed while the page is visible and the
// view is at its end; levels highlighted, a text filter, the level setting
// and the download of every log file as a ZIP.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { getJson, request } from '../api.js';
import { t } from '../i18n.js';
import { ErrorState, useLoad } from '../components/feedback.jsx';
import { FormError, SaveButton, sendJson, useEditForm } from '../components/forms.jsx';
import { DownloadButton } from '../components/RecordActions.jsx';
import { MonitoringNav } from './Events.jsx';

const pollMs = 2000;
const levelPattern = /\[(FATAL|ERROR|WARN|INFO|DEBUG|TRACE)\]/;

function LevelForm() {
  const result = useLoad(() => Promise.all([getJson('/v2/logs/settings/levels'), getJson('/v2/logs/settings')]), []);
  const [levels, current] = result.data || [[], null];
  const saved = { logLevel: current?.logLevel || '' };
  const form = useEditForm(saved, async (values) => {
    await sendJson('/v2/logs/settings', 'PUT', values);
    result.reload();
  }, { doneText: t('log.levelSaved') });
  if (result.error) return <ErrorState error={result.error} retry={result.reload} />;
  return (
    <form class="log-level" onSubmit={form.submit}>
      <label for="log-level">{t('log.level')}</label>
      <select id="log-level" value={form.values.logLevel} onChange={form.set('logLevel')}
        disabled={form.busy || !result.data}>
        {levels.map((level) => <option value={level}>{level}</option>)}
      </select>
      <SaveButton form={form} />
      <FormError form={form} />
    </form>
  );
}

// Reads the tail every pollMs while the document is visible and following is on.
function useTail(follow) {
  const [tail, setTail] = useState({ text: '', error: null, loaded: false });
  useEffect(() => {
    let stopped = false;
    let timer;
    const read = async () => {
      if (!document.hidden && follow) {
        try {
          const text = await (await request('/v2/logs', { accept: 'text/plain' })).text();
          if (!stopped) setTail({ text, error: null, loaded: true });
        } catch (error) {
          if (!stopped && error.status !== 401) setTail((old) => ({ ...old, error, loaded: true }));
        }
      }
      if (!stopped) timer = setTimeout(read, pollMs);
    };
    read();
    return () => { stopped = true; clearTimeout(timer); };
  }, [follow]);
  return tail;
}

function LogLine({ line }) {
  const level = levelPattern.exec(line)?.[1];
  return <div class={level ? `log-line level-${level.toLowerCase()}` : 'log-line'}>{line || ' '}</div>;
}

export function Log({ path }) {
  const [follow, setFollow] = useState(true);
  const [filter, setFilter] = useState('');
  const view = useRef(null);
  const tail = useTail(follow);
  useEffect(() => { document.title = t('log.pageTitle'); }, []);
  // Following keeps the view at the end; scrolling up pauses it.
  useLayoutEffect(() => {
    if (follow && view.current) view.current.scrollTop = view.current.scrollHeight;
  }, [tail.text, follow, filter]);
  const scrolled = () => {
    const box = view.current;
    const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 8;
    if (atEnd !== follow) setFollow(atEnd);
  };
  const wanted = filter.trim().toLowerCase();
  const lines = tail.text.split('\n').filter((line) => !wanted || line.toLowerCase().includes(wanted));
  return (
    <>
      <h1>{t('nav.monitoring')}</h1>
      <MonitoringNav path={path} />
      <h2>{t('log.heading')}</h2>
      <div class="log-tools">
        <LevelForm />
        <div class="field">
          <label for="log-filter">{t('log.filter')}</label>
          <input id="log-filter" type="search" value={filter} onInput={(event) => setFilter(event.target.value)} />
        </div>
        <label class="toggle" for="log-follow">
          <input id="log-follow" type="checkbox" checked={follow} onChange={(event) => setFollow(event.target.checked)} />
          {t('log.follow')}
        </label>
        <DownloadButton path="/v2/logs" accept="application/zip" fileName="pacs_logs.zip" label={t('log.download')} />
      </div>
      {tail.error && <ErrorState error={tail.error} />}
      <p class="hint" role="status">{follow ? t('log.following') : t('log.paused')}</p>
      <div ref={view} class="log-view mono" tabindex="0" role="log" aria-live="off" aria-label={t('log.tail')} onScroll={scrolled}
        data-loaded-for={tail.loaded ? 'log' : undefined}>
        {lines.map((line) => <LogLine line={line} />)}
      </div>
    </>
  );
}
