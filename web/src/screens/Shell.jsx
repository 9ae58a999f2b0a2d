// The frame of every signed-in screen: skip link, banner with navigation,
// version, restart notice, language switch and sign-out; the live region.
import { useEffect, useState } from 'preact/hooks';
import { getJson, signOut } from '../api.js';
import { currentLanguage, languages, t } from '../i18n.js';
import { Link, navigate } from '../router.jsx';
import { LiveRegion } from '../components/feedback.jsx';
import { Icon } from '../components/icons.jsx';
import { onRestartNeeded } from '../components/forms.jsx';

// The navigation groups: each link leads to the first screen of its group.
export const navigationGroups = [
  { key: 'nav.studies', href: '/studies', prefix: '/studies' },
  { key: 'nav.network', href: '/network/aetitles', prefix: '/network' },
  { key: 'nav.storage', href: '/storage', prefix: '/storage' },
  { key: 'nav.settings', href: '/settings', prefix: '/settings' },
  { key: 'nav.maintenance', href: '/maintenance', prefix: '/maintenance' },
  { key: 'nav.monitoring', href: '/monitoring/events', prefix: '/monitoring' },
  { key: 'nav.system', href: '/system', prefix: '/system' },
];

export function LanguageSwitch({ onLanguage }) {
  return (
    <div class="language">
      <label for="language">{t('shell.language')}</label>
      <select id="language" value={currentLanguage()} onChange={(event) => onLanguage(event.target.value)}>
        {languages.map((code) => <option value={code} lang={code}>{t(`language.${code}`)}</option>)}
      </select>
    </div>
  );
}

// about: the answer of GET /v2/about, which the entry asked for first.
export function Shell({ path, about, onLanguage, children }) {
  const version = String(about?.version || '').trim();
  const [needRestart, setNeedRestart] = useState(false);
  const [leaving, setLeaving] = useState(false);
  useEffect(() => {
    getJson('/v2/system/status').then((status) => setNeedRestart(Boolean(status.needRestart)), () => {});
    onRestartNeeded(() => setNeedRestart(true));
    return () => onRestartNeeded(() => {});
  }, []);
  const leave = async () => {
    setLeaving(true);
    try {
      await signOut();
    } finally {
      setLeaving(false);
      navigate('/sign-in');
    }
  };
  return (
    <>
      <a class="skip-link" href="#main">{t('shell.skip')}</a>
      <header class="top">
        <div class="brand"><Link href="/studies">{t('app.name')}</Link></div>
        <nav aria-label={t('shell.navigation')}>
          {navigationGroups.map((group) => (
            <Link href={group.href} aria-current={path.startsWith(group.prefix) ? 'page' : undefined}>{t(group.key)}</Link>
          ))}
        </nav>
        <div class="top-tools">
          {version && <span class="version">{t('shell.version', { version })}</span>}
          <LanguageSwitch onLanguage={onLanguage} />
          <button type="button" onClick={leave} disabled={leaving}><Icon name="signOut" /> {t('shell.signOut')}</button>
        </div>
      </header>
      {needRestart && (
        <div class="banner" role="status"><Icon name="alert" /> {t('shell.needRestart')}</div>
      )}
      <main id="main" tabindex="-1">{children}</main>
      <LiveRegion />
    </>
  );
}
