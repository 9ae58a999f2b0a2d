// Entry of the administration front-end: language first, then the screen
// that the address names.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { getJson } from './api.js';
import { preferredLanguage, t, loadLanguage } from './i18n.js';
import { match, navigate, useLocation } from './router.jsx';
import { SignIn } from './screens/SignIn.jsx';
import { Shell } from './screens/Shell.jsx';
import { StudyList } from './screens/StudyList.jsx';
import { StudyPage } from './screens/StudyPage.jsx';
import { SeriesPage } from './screens/SeriesPage.jsx';
import { AETitles } from './screens/AETitles.jsx';
import { Storages } from './screens/Storages.jsx';
import { Maintenance } from './screens/Maintenance.jsx';
import { Events } from './screens/Events.jsx';
import { Subscriptions } from './screens/Subscriptions.jsx';
import { Log } from './screens/Log.jsx';
import { Settings } from './screens/Settings.jsx';
import { System } from './screens/System.jsx';

function Screen({ path, query }) {
  let found;
  if ((found = match('/studies/:study/series/:series', path)))
    return <SeriesPage studyUid={found.study} seriesUid={found.series} query={query} />;
  if ((found = match('/studies/:study', path))) return <StudyPage key={found.study} studyUid={found.study} />;
  if (match('/studies', path)) return <StudyList query={query} />;
  if (match('/network/aetitles', path) || match('/network', path)) return <AETitles />;
  if (match('/storage', path)) return <Storages />;
  if (match('/maintenance', path)) return <Maintenance />;
  if (match('/monitoring/events', path) || match('/monitoring', path)) return <Events path={path} query={query} />;
  if (match('/monitoring/subscriptions', path)) return <Subscriptions path={path} query={query} />;
  if (match('/monitoring/log', path)) return <Log path={path} />;
  if (match('/settings', path)) return <Settings />;
  if (match('/system', path)) return <System />;
  return (
    <>
      <h1>{t('notFound.heading')}</h1>
      <p>{t('notFound.text')}</p>
    </>
  );
}

function App({ initialLanguage }) {
  const { path, query } = useLocation();
  const [language, setLanguage] = useState(initialLanguage);
  // One request asks for the session before any screen loads: without one
  // it leads to the sign-in (api.js), and no screen sends calls bound to fail.
  const [about, setAbout] = useState(null);
  const signingIn = path === '/sign-in';
  useEffect(() => {
    if (signingIn) {
      setAbout(null);
      return undefined;
    }
    if (about) return undefined;
    let current = true;
    getJson('/v2/about').then((found) => current && setAbout(found),
      (error) => current && error.status !== 401 && setAbout({}));
    return () => { current = false; };
  }, [signingIn, about]);
  const switchLanguage = async (code) => setLanguage(await loadLanguage(code, true));
  useEffect(() => {
    if (path === '/' || path === '/index.html') navigate('/studies', { replace: true });
  }, [path]);
  // Move focus to the new screen's content so keyboard and reader users follow.
  useEffect(() => {
    const main = document.getElementById('main');
    if (main && document.activeElement === document.body) main.focus({ preventScroll: true });
  }, [path]);
  if (signingIn) return <SignIn key={language} query={query} onLanguage={switchLanguage} />;
  if (!about) return null;
  return (
    <Shell key={language} path={path} about={about} onLanguage={switchLanguage}>
      <Screen path={path} query={query} />
    </Shell>
  );
}

const language = await loadLanguage(preferredLanguage()).catch(() => 'en');
render(<App initialLanguage={language} />, document.getElementById('app'));
