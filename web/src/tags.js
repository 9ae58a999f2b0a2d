// The tags answer (the toolkit's element-list XML) as flat table rows;
// the elements of sequence items carry their depth.
export function tagRows(xmlText) {
  const document = new DOMParser().parseFromString(xmlText, 'application/xml');
  if (document.querySelector('parsererror')) return [];
  const rows = [];
  const walk = (node, depth) => {
    for (const child of node.children) {
      if (child.tagName === 'element' || child.tagName === 'sequence') {
        const binary = child.getAttribute('binary') === 'hidden' || child.getAttribute('loaded') === 'no';
        rows.push({
          tag: `(${(child.getAttribute('tag') || '').toUpperCase()})`,
          vr: child.getAttribute('vr') || '',
          name: child.getAttribute('name') || '',
          value: child.tagName === 'sequence' ? '' : binary ? null : child.textContent,
          length: child.getAttribute('len') || '',
          depth,
        });
        if (child.tagName === 'sequence') walk(child, depth + 1);
      } else if (child.tagName === 'item') {
        walk(child, depth);
      } else {
        walk(child, depth);
      }
    }
  };
  walk(document.documentElement, 0);
  return rows;
}

export function numberOfFrames(rows) {
  const row = rows.find((r) => r.tag === '(0028,0008)' && r.depth === 0);
  return row ? Number(String(row.value).trim()) || 1 : 1;
}
