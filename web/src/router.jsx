// A small History-API router: the path and query of the address bar are the
// state of the screens, so reload, back and a pasted link show the same.
import { useLayoutEffect, useState } from 'preact/hooks';

const changed = 'pacs:navigate';

// A screen with unsaved changes names the question asked before leaving it.
let leaveQuestion = '';
export function guardLeaving(question) {
  leaveQuestion = question || '';
}
window.addEventListener('beforeunload', (event) => {
  if (leaveQuestion) event.preventDefault();
});

export function navigate(url, { replace = false } = {}) {
  if (url === location.pathname + location.search) return;
  if (leaveQuestion && !window.confirm(leaveQuestion)) return;
  leaveQuestion = '';
  history[replace ? 'replaceState' : 'pushState'](null, '', url);
  window.dispatchEvent(new Event(changed));
}

export function useLocation() {
  const read = () => ({ path: location.pathname, query: new URLSearchParams(location.search) });
  const [where, setWhere] = useState(read);
  // A layout effect: listening starts in the same commit as the screens'
  // first requests, so a redirect their answers cause is never missed.
  useLayoutEffect(() => {
    const update = () => setWhere((old) => {
      const next = read();
      return old.path === next.path && old.query.toString() === next.query.toString() ? old : next;
    });
    window.addEventListener('popstate', update);
    window.addEventListener(changed, update);
    update();
    return () => {
      window.removeEventListener('popstate', update);
      window.removeEventListener(changed, update);
    };
  }, []);
  return where;
}

// Matches "/studies/:uid" against a path; the values are decoded.
export function match(pattern, path) {
  const names = [];
  const expression = new RegExp(
    '^' + pattern.replace(/:(\w+)/g, (_, name) => (names.push(name), '([^/]+)')) + '/?$');
  const found = expression.exec(path);
  if (!found) return null;
  return Object.fromEntries(names.map((name, i) => [name, decodeURIComponent(found[i + 1])]));
}

export function Link({ href, children, ...rest }) {
  const follow = (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey)
      return;
    event.preventDefault();
    navigate(href);
  };
  return <a href={href} onClick={follow} {...rest}>{children}</a>;
}
