// System: the version and whether settings wait for a restart.
import { useEffect } from 'preact/hooks';
import { getJson } from '../api.js';
import { t } from '../i18n.js';
import { ErrorState, Loading, useLoad } from '../components/feedback.jsx';

export function System() {
  const result = useLoad(() => Promise.all([getJson('/v2/about'), getJson('/v2/system/status')]), []);
  useEffect(() => { document.title = t('system.pageTitle'); }, []);
  const [about, status] = result.data || [{}, {}];
  return (
    <>
      <h1>{t('nav.system')}</h1>
      <section class="panel" aria-labelledby="system-heading" data-loaded-for={result.data ? 'system' : undefined}>
        <h2 id="system-heading">{t('system.state')}</h2>
        {result.loading && <Loading />}
        {result.error && <ErrorState error={result.error} retry={result.reload} />}
        {result.data && (
          <dl class="facts">
            <div class="fact"><dt>{t('system.version')}</dt><dd>{String(about.version || '').trim()}</dd></div>
            <div class="fact">
              <dt>{t('system.restart')}</dt>
              <dd class="restart-state">{status.needRestart ? t('system.restartNeeded') : t('system.restartNone')}</dd>
            </div>
          </dl>
        )}
      </section>
    </>
  );
}
