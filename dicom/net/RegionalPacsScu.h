#pragma once

#include "database/AETitle.h"
#include "database/DicomObject.h"
#include "database/Series.h"
#include "database/Study.h"

#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/dimse.h>

#include <functional>
#include <memory>
#include <vector>

// The query and retrieve side of the link to the regional PACS (or any
// other archive): Study Root C-FIND and C-MOVE over one-shot outgoing
// associations, each bounded by the regional_pacs time-outs.

// The answers of one regional C-FIND as index records, by query level
// (0 PATIENT, 1 STUDY, 2 SERIES, 3 IMAGE). Texts are decoded with each
// answer's own Specific Character Set (UTF-8 when a study or series answer
// names none); only non-empty attributes are taken, and an answer without
// the UID of its level is dropped.
class RegionalFindAnswers
{
public:
    explicit RegionalFindAnswers(int level) : level(level) { }

    // Takes one pending answer by the level; false when it was dropped. A
    // series or object answered twice is kept once (a series with the larger
    // instance count).
    bool add(DcmDataset &identifier);

    // One answer as a record; null without the UID of its level.
    static std::unique_ptr<Study> studyFrom(DcmDataset &identifier);
    // A series whose study holds only the answer's Study Instance UID.
    static std::unique_ptr<Series> seriesFrom(DcmDataset &identifier);
    // An object whose series and study hold only the answer's UIDs.
    static std::unique_ptr<DicomObject> objectFrom(DcmDataset &identifier);

    const int level;
    std::vector<std::unique_ptr<Study>> studies; // PATIENT and STUDY, in arrival order
    std::vector<std::unique_ptr<Series>> series; // SERIES
    std::vector<std::unique_ptr<DicomObject>> objects; // IMAGE
};

// Adds a regional series to a list unless the list has its UID; then only
// the larger instance count is kept. True when it was added.
bool mergeRegionalSeries(std::vector<std::unique_ptr<Series>> &list, std::unique_ptr<Series> series);
// Adds a regional object to a list unless the list has its SOP Instance UID.
bool mergeRegionalObject(std::vector<std::unique_ptr<DicomObject>> &list, std::unique_ptr<DicomObject> object);

namespace FindSCU {

// Receives each pending answer's identifier.
using AnswerHandler = std::function<void(DcmDataset &identifier)>;

// One Study Root C-FIND toward the remote entity with the identifier as it
// is; every pending answer goes to the handler. The result is the
// association's or the exchange's condition; a final status other than
// success is logged with it.
OFCondition find(const AETitle &remote, DcmDataset *identifier, const AnswerHandler &onAnswer,
                 DIC_US *finalStatus = nullptr);
// The same, collecting the answers.
OFCondition find(const AETitle &remote, DcmDataset *identifier, RegionalFindAnswers &answers);

} // namespace FindSCU

// IMAGE-level C-FIND for the objects of a study and/or series (either may
// hold several UIDs separated by backslashes), asking for the object
// attributes the index keeps. Each query names one series (archives check
// the Study Root hierarchy): without series UIDs, the series of each study
// are found first. The result is the first failure, else success.
OFCondition findRegionalObjects(const AETitle &remote, const QString &studyUid, const QString &seriesUid,
                                RegionalFindAnswers &answers);

// Study Root C-MOVE from the remote entity to this server (dicom/ae_title):
// the objects arrive over the remote entity's own associations on the Store
// service.
class MoveSCU
{
public:
    explicit MoveSCU(const AETitle &remote) : remote(remote) { }

    // A final status other than success or warning makes the result a
    // failure, as does a failed exchange.
    OFCondition move(DcmDataset *identifier);

    const AETitle remote;
    DIC_US finalStatus = 0;
    int completedCount = 0;
    int warningCount = 0;
    int failedCount = 0; // of the last C-MOVE's final response
    int remainingCount = 0;
};

// Seconds the regional exchanges wait for each answer
// (regional_pacs/connection_timeout rounded up).
int regionalResponseTimeout();
