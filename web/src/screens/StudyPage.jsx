// One study: patient and study header, its actions, and a card per series.
import { useEffect, useState } from 'preact/hooks';
import { getJson, seriesPath, studyPath } from '../api.js';
import { t } from '../i18n.js';
import { dicomDate, dicomTime, personName, seriesDateTime } from '../format.js';
import { Link, navigate } from '../router.jsx';
import { hasPicture } from '../sopClasses.js';
import { Empty, ErrorState, Loading, useLoad } from '../components/feedback.jsx';
import { DeleteButton, SendButton, ZipDownloadButton } from '../components/RecordActions.jsx';
import { Icon } from '../components/icons.jsx';

export function Thumbnail({ series }) {
  const [failed, setFailed] = useState(false);
  const alt = t('series.thumbnailAlt', { number: series.number, description: series.description || series.modality });
  if (failed || !series.sopClassUids.some(hasPicture)) {
    return (
      <div class="thumbnail placeholder" role="img" aria-label={t('series.noPicture')}>
        <Icon name="document" /><span>{t('series.noPicture')}</span>
      </div>
    );
  }
  return <img class="thumbnail" src={`${seriesPath(series.uid)}/thumbnail`} width="150" height="150" loading="lazy"
    alt={alt} onError={() => setFailed(true)} />;
}

const statusKeys = { 0: 'pending', 1: 'done', 2: 'failed' };

function SeriesStatus({ label, value }) {
  const state = statusKeys[value] || 'pending';
  return (
    <span class={`status status-${state}`}>
      <Icon name={state === 'done' ? 'check' : state === 'failed' ? 'alert' : 'clock'} />
      {label}: {t(`status.${state}`)}
    </span>
  );
}

export function Field({ label, children }) {
  return <div class="fact"><dt>{label}</dt><dd>{children || '—'}</dd></div>;
}

export function StudyHeader({ study }) {
  return (
    <dl class="facts">
      <Field label={t('study.patientId')}>{study.patient.id}</Field>
      <Field label={t('study.sex')}>{study.patient.sex}</Field>
      <Field label={t('study.birthDate')}>{dicomDate(study.patient.dob)}</Field>
      <Field label={t('study.date')}>{[dicomDate(study.date), dicomTime(study.time)].filter(Boolean).join(' ')}</Field>
      <Field label={t('study.accession')}>{study.accessionNumber}</Field>
      <Field label={t('study.modality')}>{study.modality.split('\\').join(', ')}</Field>
      <Field label={t('study.description')}>{study.description}</Field>
      <Field label={t('study.counts')}>
        {t('count.series', { count: study.seriesCount })}, {t('count.objects', { count: study.objectsCount })}
      </Field>
    </dl>
  );
}

function SeriesCard({ study, series, onDeleted }) {
  const href = `/studies/${encodeURIComponent(study.uid)}/series/${encodeURIComponent(series.uid)}`;
  const title = series.description || t('series.untitled');
  return (
    <li class="card">
      <Thumbnail series={series} />
      <div class="card-body">
        <h3><Link href={href}>{title}</Link></h3>
        <dl class="card-facts">
          <Field label={t('series.number')}>{String(series.number)}</Field>
          <Field label={t('study.modality')}>{series.modality}</Field>
          <Field label={t('series.date')}>{seriesDateTime(series.datetime)}</Field>
          <Field label={t('study.objects')}>{String(series.objectsCount)}</Field>
          <Field label={t('series.frames')}>{String(series.framesCount)}</Field>
        </dl>
        <div class="card-status">
          <SeriesStatus label={t('series.uploaded')} value={series.status?.uploaded} />
          <SeriesStatus label={t('series.compressed')} value={series.status?.compressed} />
        </div>
        <div class="actions">
          <ZipDownloadButton kind="series" uid={series.uid} />
          <SendButton kind="series" uid={series.uid} />
          <DeleteButton kind="series" uid={series.uid} onDeleted={onDeleted}
            what={{ patient: personName(study.patient.name), date: dicomDate(study.date), count: series.objectsCount }} />
        </div>
      </div>
    </li>
  );
}

export function StudyPage({ studyUid }) {
  const result = useLoad(async () => {
    const [study, series] = await Promise.all([getJson(studyPath(studyUid)), getJson(`${studyPath(studyUid)}/series`)]);
    return { study, series };
  }, [studyUid]);
  const study = result.data?.study;
  useEffect(() => {
    document.title = study ? t('studyPage.pageTitle', { patient: personName(study.patient.name) }) : t('app.name');
  }, [study]);
  if (result.loading && !result.data) return <Loading />;
  if (result.error) return (
    <>
      <p><Link href="/studies"><Icon name="back" /> {t('nav.backToStudies')}</Link></p>
      <ErrorState error={result.error} retry={result.reload} />
    </>
  );
  const { series } = result.data;
  const back = () => navigate('/studies');
  return (
    <>
      <p class="breadcrumb"><Link href="/studies"><Icon name="back" /> {t('nav.backToStudies')}</Link></p>
      <h1>{personName(study.patient.name) || t('study.unnamed')}</h1>
      <StudyHeader study={study} />
      <div class="actions" aria-label={t('studyPage.actions')} role="group">
        <ZipDownloadButton kind="study" uid={study.uid} />
        <SendButton kind="study" uid={study.uid} />
        <DeleteButton kind="study" uid={study.uid} onDeleted={back}
          what={{ patient: personName(study.patient.name), date: dicomDate(study.date), count: study.objectsCount }} />
      </div>
      <h2>{t('studyPage.series', { count: series.length })}</h2>
      {series.length === 0
        ? <Empty>{t('studyPage.noSeries')}</Empty>
        : (
          <ul class="cards">
            {series.map((one) => (
              <SeriesCard key={one.uid} study={study} series={one}
                onDeleted={() => (series.length === 1 ? back() : result.reload())} />
            ))}
          </ul>
        )}
    </>
  );
}
