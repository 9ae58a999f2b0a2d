// One series: its objects, a simple viewer of the chosen one (picture,
// document or video), the object's tags and its DICOM download.
import { useEffect, useRef, useState } from 'preact/hooks';
import { getJson, objectPath, request, seriesPath, studyPath } from '../api.js';
import { t } from '../i18n.js';
import { personName, seriesDateTime } from '../format.js';
import { Link, navigate } from '../router.jsx';
import { viewKind } from '../sopClasses.js';
import { tagRows, numberOfFrames } from '../tags.js';
import { Empty, ErrorState, errorText, Loading, useLoad } from '../components/feedback.jsx';
import { DownloadButton } from '../components/RecordActions.jsx';

const maxSide = 4096;

// The box's size in device pixels, followed as the window changes.
function useDeviceSize(ref) {
  const [size, setSize] = useState(null);
  useEffect(() => {
    let timer;
    const measure = () => {
      const box = ref.current?.getBoundingClientRect();
      if (!box) return;
      const ratio = window.devicePixelRatio || 1;
      const side = (value) => Math.max(1, Math.min(maxSide, Math.round(value * ratio)));
      setSize((old) => {
        const next = { cols: side(box.width), rows: side(box.height) };
        return old && old.cols === next.cols && old.rows === next.rows ? old : next;
      });
    };
    const observer = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(measure, 150);
    });
    observer.observe(ref.current);
    measure();
    return () => { observer.disconnect(); clearTimeout(timer); };
  }, []);
  return size;
}

// The answer of a request as an object URL, released when it changes.
function useBlobUrl(path, accept, enabled) {
  const [state, setState] = useState({});
  useEffect(() => {
    if (!enabled || !path) return undefined;
    let url = null;
    let current = true;
    setState((old) => ({ url: old.url, loading: true }));
    request(path, { accept }).then((answer) => answer.blob()).then((blob) => {
      if (!current) return;
      url = URL.createObjectURL(blob);
      setState({ url, empty: blob.size === 0 });
    }, (error) => current && error.status !== 401 && setState({ error }));
    return () => {
      current = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path, accept, enabled]);
  return state;
}

function pictureNote(error) {
  if (error.status === 404) return t('viewer.noPicture');
  if (error.status === 406) return t('viewer.cannotDraw');
  return errorText(error);
}

function Picture({ object, annotations, label }) {
  const box = useRef(null);
  const size = useDeviceSize(box);
  const query = size ? `?cols=${size.cols}&rows=${size.rows}&add-annotations=${annotations}` : '';
  const picture = useBlobUrl(size ? objectPath(object.sopInstanceUid) + query : null, 'image/png', Boolean(size));
  return (
    <div class="picture-box" ref={box}>
      {picture.url && !picture.empty && <img src={picture.url} alt={label} class="picture" data-cols={size?.cols}
        data-rows={size?.rows} />}
      {picture.empty && <p class="viewer-note">{t('viewer.noPicture')}</p>}
      {picture.loading && <p class="viewer-note loading-note" aria-busy="true">{t('state.loading')}</p>}
      {picture.error && (
        // 404: the object is there (its row was just listed) but has nothing to
        // draw; 406: it has pixels, in a form that cannot be drawn.
        <p class="viewer-note" role={[404, 406].includes(picture.error.status) ? undefined : 'alert'}>
          {pictureNote(picture.error)}
        </p>
      )}
    </div>
  );
}

function Payload({ object, kind, label }) {
  const path = `${objectPath(object.sopInstanceUid)}/payload`;
  const documentUrl = useBlobUrl(kind === 'pdf' ? path : null, 'application/pdf', kind === 'pdf');
  if (kind === 'video') {
    return <video class="video" controls src={path} aria-label={label}>{t('viewer.noVideo')}</video>;
  }
  if (documentUrl.error) return <p class="viewer-note" role="alert">{errorText(documentUrl.error)}</p>;
  if (!documentUrl.url) return <p class="viewer-note" aria-busy="true">{t('state.loading')}</p>;
  return (
    <div class="document">
      <iframe class="pdf" src={documentUrl.url} title={label} />
      <a href={documentUrl.url} target="_blank" rel="noopener">{t('viewer.openDocument')}</a>
    </div>
  );
}

function TagsTable({ rows }) {
  const [search, setSearch] = useState('');
  const needle = search.trim().toLowerCase();
  const shown = needle
    ? rows.filter((row) => `${row.tag} ${row.name} ${row.value ?? ''}`.toLowerCase().includes(needle))
    : rows;
  return (
    <section class="tags" aria-labelledby="tags-heading">
      <h2 id="tags-heading">{t('tags.heading')}</h2>
      <label for="tag-search">{t('tags.search')}</label>
      <input id="tag-search" type="search" value={search} onInput={(event) => setSearch(event.target.value)}
        aria-describedby="tag-count" />
      <p id="tag-count" class="hint">{t('tags.shown', { count: shown.length })}</p>
      <div class="table-wrap tags-wrap" tabindex="0" role="region" aria-labelledby="tags-heading">
        <table>
          <caption class="visually-hidden">{t('tags.heading')}</caption>
          <thead>
            <tr>
              <th scope="col">{t('tags.tag')}</th>
              <th scope="col">{t('tags.name')}</th>
              <th scope="col">{t('tags.vr')}</th>
              <th scope="col">{t('tags.value')}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((row) => (
              <tr>
                <td class="mono" style={{ paddingLeft: `${0.5 + row.depth * 1.2}em` }}>{row.tag}</td>
                <td>{row.name}</td>
                <td class="mono">{row.vr}</td>
                <td class="value">{row.value === null ? t('tags.binary', { length: row.length }) : row.value}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function Viewer({ object, position, count, onMove }) {
  const [annotations, setAnnotations] = useState(true);
  const kind = viewKind(object);
  const tags = useLoad(async () => tagRows(await (await request(`${objectPath(object.sopInstanceUid)}/tags`,
    { accept: 'application/dicom+xml' })).text()), [object.sopInstanceUid]);
  const frames = tags.data ? numberOfFrames(tags.data) : null;
  const label = t('viewer.objectLabel', { position, count });
  return (
    <section class="viewer" aria-labelledby="viewer-heading">
      <div class="viewer-bar">
        <h2 id="viewer-heading">{label}</h2>
        <button type="button" onClick={() => onMove(-1)} disabled={position <= 1}
          aria-keyshortcuts="ArrowLeft">{t('viewer.previous')}</button>
        <button type="button" onClick={() => onMove(1)} disabled={position >= count}
          aria-keyshortcuts="ArrowRight">{t('viewer.next')}</button>
        {kind === 'image' && (
          <label class="toggle">
            <input type="checkbox" checked={annotations} onChange={(event) => setAnnotations(event.target.checked)} />
            {t('viewer.annotations')}
          </label>
        )}
        {frames !== null && <span class="frames">{t('viewer.frames', { count: frames })}</span>}
        <DownloadButton path={objectPath(object.sopInstanceUid)} accept="application/dicom"
          fileName={`object_${object.sopInstanceUid}.dcm`} label={t('viewer.downloadDicom')} />
      </div>
      <p class="hint">{t('viewer.keys')}</p>
      <div class="stage">
        {kind === 'image' && <Picture object={object} annotations={annotations} label={label} />}
        {(kind === 'pdf' || kind === 'video') && <Payload object={object} kind={kind} label={label} />}
        {kind === 'none' && <p class="viewer-note">{t('viewer.noPicture')}</p>}
      </div>
      {tags.loading && !tags.data && <Loading />}
      {tags.error && <ErrorState error={tags.error} retry={tags.reload} />}
      {tags.data && <TagsTable rows={tags.data} />}
    </section>
  );
}

export function SeriesPage({ studyUid, seriesUid, query }) {
  const result = useLoad(async () => {
    const [study, series, objects] = await Promise.all([
      getJson(studyPath(studyUid)), getJson(seriesPath(seriesUid)), getJson(`${seriesPath(seriesUid)}/objects`)]);
    return { study, series, objects };
  }, [studyUid, seriesUid]);
  const objects = result.data?.objects || [];
  const chosenUid = query.get('object');
  const index = Math.max(0, objects.findIndex((object) => object.sopInstanceUid === chosenUid));
  const base = `/studies/${encodeURIComponent(studyUid)}/series/${encodeURIComponent(seriesUid)}`;
  const show = (i) => navigate(`${base}?object=${encodeURIComponent(objects[i].sopInstanceUid)}`, { replace: true });
  // From the object in the address, which changes at once: keys pressed
  // faster than the page renders each move on from the one before.
  const move = (step) => {
    const current = new URLSearchParams(location.search).get('object');
    const next = Math.max(0, objects.findIndex((object) => object.sopInstanceUid === current)) + step;
    if (next >= 0 && next < objects.length) show(next);
  };
  // The key handler calls the move of the latest render (its object list).
  const latestMove = useRef(move);
  latestMove.current = move;
  useEffect(() => {
    const onKey = (event) => {
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      if (event.target.closest('input, select, textarea, dialog, video')) return;
      if (event.key === 'ArrowLeft') latestMove.current(-1);
      else if (event.key === 'ArrowRight') latestMove.current(1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  useEffect(() => {
    if (result.data) document.title = t('seriesPage.pageTitle', { series: result.data.series.description || '' });
  }, [result.data]);
  if (result.loading && !result.data) return <Loading />;
  if (result.error) return <ErrorState error={result.error} retry={result.reload} />;
  const { study, series } = result.data;
  const studyHref = `/studies/${encodeURIComponent(studyUid)}`;
  return (
    <>
      <p class="breadcrumb">
        <Link href="/studies">{t('nav.studies')}</Link> /{' '}
        <Link href={studyHref}>{personName(study.patient.name) || t('study.unnamed')}</Link>
      </p>
      <h1>{series.description || t('series.untitled')}</h1>
      <p class="subtitle">
        {t('seriesPage.summary', { number: series.number, modality: series.modality, date: seriesDateTime(series.datetime),
          count: series.objectsCount })}
      </p>
      {objects.length === 0 ? <Empty>{t('seriesPage.noObjects')}</Empty> : (
        <div class="series-layout">
          <nav class="object-list" aria-label={t('seriesPage.objects')}>
            <h2>{t('seriesPage.objects')}</h2>
            <ol>
              {objects.map((object, i) => (
                <li>
                  <button type="button" class="object-button" aria-current={i === index ? 'true' : undefined}
                    onClick={() => show(i)}>
                    {t('seriesPage.objectNumber', { number: object.number })}
                  </button>
                </li>
              ))}
            </ol>
          </nav>
          <Viewer object={objects[index]} position={index + 1} count={objects.length} onMove={move} />
        </div>
      )}
    </>
  );
}
