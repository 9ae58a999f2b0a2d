// A modal dialog on the native <dialog>: the page behind it is inert, focus
// stays inside, Escape closes it, and focus returns to where it was.
import { useEffect, useRef } from 'preact/hooks';

export function Dialog({ title, onClose, children, describedBy }) {
  const ref = useRef(null);
  useEffect(() => {
    const dialog = ref.current;
    const opener = document.activeElement;
    dialog.showModal();
    const focusFirst = dialog.querySelector('[data-autofocus]');
    if (focusFirst) focusFirst.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (opener && opener.focus) opener.focus();
    };
  }, []);
  const cancel = (event) => {
    event.preventDefault();
    onClose();
  };
  // Tab from the last control goes to the first, Shift+Tab the other way.
  const keepFocus = (event) => {
    if (event.key !== 'Tab') return;
    const controls = [...ref.current.querySelectorAll('button, select, input, a[href], [tabindex="0"]')]
      .filter((control) => !control.disabled);
    if (controls.length === 0) return;
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="dialog-title" aria-describedby={describedBy} onCancel={cancel}
      onKeyDown={keepFocus}>
      <h2 id="dialog-title">{title}</h2>
      {children}
    </dialog>
  );
}
