// Inline icons: nothing is fetched from another host. Decorative, so hidden
// from assistive technology; every use sits beside a text.
const paths = {
  download: 'M12 3v11m0 0-4-4m4 4 4-4M4 17v3h16v-3',
  send: 'M4 12 20 4l-6 16-3-7z',
  trash: 'M5 7h14M10 7V4h4v3m-7 0 1 13h8l1-13',
  back: 'M15 5l-7 7 7 7',
  image: 'M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4',
  document: 'M6 3h8l4 4v14H6zM14 3v4h4',
  check: 'M5 12l4 4 10-10',
  clock: 'M12 7v5l3 2M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z',
  alert: 'M12 8v5m0 3v.5M12 3 2 20h20z',
  signOut: 'M15 4h4v16h-4M10 8l-4 4 4 4M6 12h10',
};

export function Icon({ name }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" focusable="false">
      <path d={paths[name]} fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"
        stroke-linejoin="round" />
    </svg>
  );
}
