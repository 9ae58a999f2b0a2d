// Sign-in: the password lives only in the field until it is posted.
import { useEffect, useRef, useState } from 'preact/hooks';
import { signIn } from '../api.js';
import { t } from '../i18n.js';
import { navigate } from '../router.jsx';
import { LanguageSwitch } from './Shell.jsx';

// Only a path of this site is followed after sign-in.
function safeNext(next) {
  return next && next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/sign-in') ? next : '/studies';
}

export function SignIn({ query, onLanguage }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState('');
  const loginRef = useRef(null);
  useEffect(() => {
    document.title = t('signIn.pageTitle');
    loginRef.current?.focus();
  }, []);
  const submit = async (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    setBusy(true);
    setFailed('');
    try {
      const answer = await signIn(form.login.value, form.password.value);
      form.password.value = '';
      if (answer.ok) {
        navigate(safeNext(query.get('next')), { replace: true });
        return;
      }
      if (answer.status === 429)
        setFailed(t('signIn.throttled', { count: Math.max(1, Math.ceil(answer.retryAfter / 60)) }));
      else if (answer.status === 401)
        setFailed(t('signIn.wrong'));
      else
        setFailed(t('error.status', { status: answer.status }));
    } catch {
      setFailed(t('error.network'));
    }
    setBusy(false);
  };
  return (
    <main id="main" class="sign-in">
      <div class="sign-in-card">
        <h1>{t('app.name')}</h1>
        <form onSubmit={submit} aria-describedby={failed ? 'sign-in-error' : undefined}>
          <label for="login">{t('signIn.login')}</label>
          <input id="login" name="login" autocomplete="username" required ref={loginRef} />
          <label for="password">{t('signIn.password')}</label>
          <input id="password" name="password" type="password" autocomplete="current-password" required />
          <div id="sign-in-error" class="inline-error" role="alert">{failed}</div>
          <button type="submit" class="primary" disabled={busy} aria-busy={busy}>
            {busy ? t('signIn.running') : t('signIn.submit')}
          </button>
        </form>
        <LanguageSwitch onLanguage={onLanguage} />
      </div>
    </main>
  );
}
