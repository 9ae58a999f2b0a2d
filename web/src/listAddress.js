// A list screen's state as the address bar holds it: its filters, the sort
// key and direction (newest first unless "asc"), the page and its size.
export const pageSizes = [25, 50, 100];

export function listStateOf(query, filterNames, sortKeys, defaultSort = 'date') {
  const size = pageSizes.includes(Number(query.get('size'))) ? Number(query.get('size')) : pageSizes[0];
  const page = Math.max(1, Math.floor(Number(query.get('page')) || 1));
  const sort = sortKeys.includes(query.get('sort')) ? query.get('sort') : defaultSort;
  const direction = query.get('dir') === 'asc' ? 'asc' : 'desc';
  const filters = Object.fromEntries(filterNames.map((name) => [name, query.get(name) || '']));
  return { size, page, sort, direction, filters };
}

// The address of the list at path in that state; defaults are left out.
export function listAddress(path, state, filterNames) {
  const query = new URLSearchParams();
  for (const name of filterNames) if (state.filters[name]) query.set(name, state.filters[name]);
  query.set('sort', state.sort);
  query.set('dir', state.direction);
  if (state.page > 1) query.set('page', String(state.page));
  if (state.size !== pageSizes[0]) query.set('size', String(state.size));
  return `${path}?${query}`;
}
