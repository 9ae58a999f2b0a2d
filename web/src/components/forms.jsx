// The one way of every settings form: labelled fields with their unit and
// range, Save enabled only for a change and not while a request runs, the
// server's refusal shown at the form with the input kept, a question before
// leaving unsaved changes, success read out in the live region.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { getJson, request } from '../api.js';
import { t } from '../i18n.js';
import { foreseenRefusal } from '../refusals.js';
import { guardLeaving } from '../router.jsx';
import { announce, ErrorState, errorText, Loading } from './feedback.jsx';
import { Icon } from './icons.jsx';

// The shell's restart banner listens here; answers and certificate changes call it.
let restartListener = () => {};
export const onRestartNeeded = (listener) => { restartListener = listener; };
export const markRestartNeeded = () => restartListener();

// Sends a JSON body and reads the JSON answer (null for an empty one).
export async function sendJson(path, method, body) {
  const answer = await request(path, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  const data = text ? JSON.parse(text) : null;
  if (data && (data.needRestart || data.needReboot)) markRestartNeeded();
  return data;
}

// The text for a refusal: one the screen foresees in the user's language
// (labels: the form's field labels by the server's names; statusTexts: the
// text of a status whose answer carries none), else a 400's or 409's own
// text as the server wrote it.
export function refusalText(error, { labels, statusTexts } = {}) {
  if (statusTexts?.[error?.status]) return statusTexts[error.status];
  if ((error?.status === 400 || error?.status === 409) && error.message)
    return foreseenRefusal(error.message, labels) ?? error.message;
  return errorText(error);
}

// The state of one form over its saved values; save(values) sends them.
// labels and statusTexts name the form's refusals (see refusalText).
export function useEditForm(saved, save, { doneText, labels, statusTexts } = {}) {
  const [values, setValues] = useState(saved);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  // Taken over before the browser runs again: a plain effect comes a frame
  // later, when a choice made on the fields just enabled would be lost.
  useLayoutEffect(() => setValues(saved), [JSON.stringify(saved)]);
  const dirty = JSON.stringify(values) !== JSON.stringify(saved);
  useEffect(() => {
    guardLeaving(dirty ? t('form.leaveQuestion') : '');
    return () => guardLeaving('');
  }, [dirty]);
  const set = (name) => (event) => {
    const target = event.target;
    const value = target.type === 'checkbox' ? target.checked
      : target.type === 'number' ? (target.value === '' ? '' : Number(target.value)) : target.value;
    setValues((old) => ({ ...old, [name]: value }));
  };
  const submit = async (event) => {
    event?.preventDefault();
    setBusy(true);
    setError(null);
    try {
      // A save that answers false was called off (a question declined).
      if ((await save(values)) === false) return;
      guardLeaving('');
      announce(doneText || t('form.saved'));
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return { values, setValues, set, dirty, busy, error, submit, refusal: { labels, statusTexts } };
}

// A labelled input; hint names the unit and the range.
export function Field({ id, label, hint, form, name, type = 'text', ...rest }) {
  const value = form.values[name];
  const hintId = hint ? `${id}-hint` : undefined;
  if (type === 'checkbox') {
    return (
      <div class="field check-field">
        <label for={id}>
          <input id={id} type="checkbox" checked={Boolean(value)} onChange={form.set(name)} disabled={form.busy}
            aria-describedby={hintId} {...rest} /> {label}
        </label>
        {hint && <small id={hintId}>{hint}</small>}
      </div>
    );
  }
  if (type === 'select') {
    const { options, ...attributes } = rest;
    return (
      <div class="field">
        <label for={id}>{label}</label>
        <select id={id} value={value ?? ''} onChange={form.set(name)} disabled={form.busy} aria-describedby={hintId}
          {...attributes}>
          {options.map(([optionValue, text]) => <option value={optionValue}>{text}</option>)}
        </select>
        {hint && <small id={hintId}>{hint}</small>}
      </div>
    );
  }
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} type={type} value={value ?? ''} onInput={form.set(name)} disabled={form.busy}
        aria-describedby={hintId} autocomplete={type === 'password' ? 'new-password' : undefined} {...rest} />
      {hint && <small id={hintId}>{hint}</small>}
    </div>
  );
}

export function FormError({ form }) {
  if (!form.error) return null;
  return <p class="inline-error" role="alert"><Icon name="alert" /> {refusalText(form.error, form.refusal)}</p>;
}

// The foot of an edit dialog: the refusal, Close and Save.
export function DialogFormFooter({ form, onClose }) {
  return (
    <>
      <FormError form={form} />
      <div class="dialog-buttons">
        <button type="button" onClick={onClose}>{t('action.close')}</button>
        <SaveButton form={form} />
      </div>
    </>
  );
}

// A deleting action: busy while it runs (and after it succeeded, as its view
// goes away), its failure kept for display; a 401 leads to sign-in instead.
export function useRemoval(remove) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = async (...args) => {
    setBusy(true);
    setError(null);
    try {
      await remove(...args);
    } catch (failure) {
      if (failure.status !== 401) setError(failure);
      setBusy(false);
    }
  };
  return { busy, error, run };
}

export function SaveButton({ form, label }) {
  return (
    <button type="submit" class="primary" disabled={!form.dirty || form.busy} aria-busy={form.busy}>
      {form.busy ? t('form.saving') : label || t('form.save')}
    </button>
  );
}

// The outcome of a test action: its "success" flag decides, never the status.
export function TestOutcome({ result }) {
  if (!result) return null;
  return (
    <span class={result.success ? 'result-ok' : 'result-failed'} role="status">
      <Icon name={result.success ? 'check' : 'alert'} />{' '}
      {result.success ? t('test.succeeded') : t('test.failed')} {result.message}
    </span>
  );
}

// A button running a test (echo, e-mail, connection) and showing its outcome inline.
export function TestButton({ label, run }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const go = async () => {
    setBusy(true);
    setResult(null);
    try {
      const answer = await run();
      setResult(answer);
      announce(`${answer.success ? t('test.succeeded') : t('test.failed')} ${answer.message || ''}`);
    } catch (failure) {
      if (failure.status !== 401) setResult({ success: false, message: refusalText(failure) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="test-action">
      <button type="button" onClick={go} disabled={busy} aria-busy={busy}>{busy ? t('test.running') : label}</button>
      <TestOutcome result={result} />
    </span>
  );
}

const pick = (object, fields) => Object.fromEntries(fields.map((field) => [field.name, object?.[field.name] ?? '']));

// One settings object of the API: loaded with GET, saved with PUT, its
// fields listed as { name, label, hint, type, ...input attributes }.
// confirmSave(values, saved), when given, may call a save off by answering false.
export function SettingsPanel({ id, heading, path, fields, bodyOf = (values) => values, confirmSave, children }) {
  const [saved, setSaved] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const load = () => {
    setLoadError(null);
    getJson(path).then((data) => setSaved(pick(data, fields)), (error) => error.status !== 401 && setLoadError(error));
  };
  useEffect(load, [path]);
  return (
    <section class="panel" aria-labelledby={`${id}-heading`} data-loaded-for={saved ? id : undefined}>
      <h2 id={`${id}-heading`}>{heading}</h2>
      {!saved && !loadError && <Loading />}
      {loadError && <ErrorState error={loadError} retry={load} />}
      {saved && <SettingsForm id={id} path={path} fields={fields} saved={saved} bodyOf={bodyOf} extra={children}
        confirmSave={confirmSave}
        onSaved={(answer, values) => setSaved(afterSave(fields, values, answer))} />}
    </section>
  );
}

// The saved values after a PUT: the answer's where it gives them; passwords,
// which no answer carries, are emptied rather than kept in the page.
function afterSave(fields, values, answer) {
  const next = { ...values };
  for (const field of fields) {
    if (field.type === 'password') next[field.name] = '';
    else if (answer && field.name in answer) next[field.name] = answer[field.name];
  }
  return next;
}

function SettingsForm({ id, path, fields, saved, bodyOf, onSaved, extra, confirmSave }) {
  const labels = Object.fromEntries(fields.map((field) => [field.name, field.label]));
  const form = useEditForm(saved, async (values) => {
    if (confirmSave && !confirmSave(values, saved)) return false;
    return onSaved(await sendJson(path, 'PUT', bodyOf(values)), values);
  }, { labels });
  return (
    <form onSubmit={form.submit} noValidate aria-labelledby={`${id}-heading`}>
      {fields.map(({ name, label, hint, ...rest }) => (
        <Field id={`${id}-${name}`} label={label} hint={hint} form={form} name={name} {...rest} />
      ))}
      <FormError form={form} />
      <div class="form-buttons"><SaveButton form={form} /></div>
      {typeof extra === 'function' ? extra(form) : extra}
    </form>
  );
}
