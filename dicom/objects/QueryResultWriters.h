#pragma once

#include "database/DicomObject.h"
#include "database/Series.h"
#include "database/Study.h"

#include <QList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>

// The data sets that DICOMweb answers with: one per study, series or
// instance found by a search, the Failed SOP Sequence items of a web store,
// and the URLs that point back into the DICOMweb service.
//
// Texts are written in the local 8-bit code page (LocalCodePage) and no
// Specific Character Set is written. Numbers take their dictionary value
// representation: US attributes as 16-bit values, IS attributes as decimal
// text. A value the toolkit refuses is left out; the writers go on.
//
// Callers pass complete records: a series with its study, an object with its
// series (and that series' study).

// A search result: first each requested attribute in order, then the level's
// fixed attributes, which replace what a requested attribute put. baseUrl is
// the DICOMweb base of the Retrieve URL.
std::unique_ptr<DcmDataset> writeStudyQueryResult(const Study &study, const QString &baseUrl,
                                                  const QList<DcmTagKey> &requestedAttributes);
std::unique_ptr<DcmDataset> writeSeriesQueryResult(const Series &series, const QString &baseUrl,
                                                   const QList<DcmTagKey> &requestedAttributes);
std::unique_ptr<DcmDataset> writeInstanceQueryResult(const DicomObject &object, const QString &baseUrl,
                                                     const QList<DcmTagKey> &requestedAttributes);

// One requested attribute with the record's value. A tag the level does not
// know goes to the level above (instance, series, study); one that no level
// knows is inserted empty.
OFCondition putRequestedStudyAttribute(const Study &study, const DcmTagKey &tag, DcmItem &dataset);
OFCondition putRequestedSeriesAttribute(const Series &series, const DcmTagKey &tag, DcmItem &dataset);
OFCondition putRequestedInstanceAttribute(const DicomObject &object, const DcmTagKey &tag, DcmItem &dataset);

// Appends one item to the Failed SOP Sequence (0008,1198) of the data set:
// the object's SOP class and instance UIDs (when it has them) and the failure
// reason. sequence is the caller's pointer to that sequence, null at first;
// created tells that the sequence is already in the data set. Both are set
// when the call creates the sequence.
void appendFailedSopItem(DcmSequenceOfItems *&sequence, DcmDataset &dataset, bool &created, const DicomObject *object,
                         Uint16 reason);

// baseUrl + "/studies/<study>" [+ "/series/<series>" [+ "/instances/<instance>"
// [+ "/bulkdata/<id>"]]]: each part only when it and every part before it are
// given; empty without a study UID.
QString buildRetrieveUrl(const QString &studyUid, const QString &baseUrl, const QString &seriesUid = QString(),
                         const QString &instanceUid = QString(), const QString &bulkDataId = QString());

// baseUrl + "/studies/<study>/series/<series>/instances/<instance>/bulk/<GGGGEEEE>":
// the link a client follows to the value of one element (upper-case hexadecimal tag).
QString buildBulkDataUri(const QString &baseUrl, const QString &studyUid, const QString &seriesUid,
                         const QString &instanceUid, const DcmTagKey &tag);
