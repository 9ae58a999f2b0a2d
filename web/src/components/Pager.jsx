// Item pages of a list: first, previous, next, last and the page size.
import { t } from '../i18n.js';

export function Pager({ page, size, total, sizes, onPage, onSize }) {
  const pages = Math.max(1, Math.ceil(total / size));
  const first = total === 0 ? 0 : (page - 1) * size + 1;
  const last = Math.min(total, page * size);
  return (
    <nav class="pager" aria-label={t('pager.label')}>
      <span>{t('pager.range', { first, last, total })}</span>
      <button type="button" onClick={() => onPage(1)} disabled={page <= 1}>{t('pager.first')}</button>
      <button type="button" onClick={() => onPage(page - 1)} disabled={page <= 1}>{t('pager.previous')}</button>
      <span>{t('pager.page', { page, pages })}</span>
      <button type="button" onClick={() => onPage(page + 1)} disabled={page >= pages}>{t('pager.next')}</button>
      <button type="button" onClick={() => onPage(pages)} disabled={page >= pages}>{t('pager.last')}</button>
      <label for="page-size">{t('pager.size')}</label>
      <select id="page-size" value={String(size)} onChange={(event) => onSize(Number(event.target.value))}>
        {sizes.map((choice) => <option value={String(choice)}>{choice}</option>)}
      </select>
    </nav>
  );
}
