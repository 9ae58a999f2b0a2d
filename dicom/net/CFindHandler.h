#pragma once

#include "database/DicomObject.h"
#include "database/EntityField.h"
#include "database/Series.h"
#include "database/StudiesIterator.h"
#include "database/Study.h"
#include "dicom/net/DimseHandler.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

// Query/Retrieve C-FIND (Patient Root and Study Root) on the Store service.
//
// The first response runs the search; every later one turns one found record
// into one pending response: a copy of the request identifier whose keys get
// the record's values, in UTF-8 ("ISO_IR 192"). A key the server does not
// keep comes back empty. A PATIENT-level query is answered with study
// records (Query/Retrieve Level "STUDY"). Studies stream from the database
// one row per response; series and objects are read at once.
//
// Statuses: 0xFF00 per match, 0x0000 at the end, 0xFE00 after a C-CANCEL,
// 0xC000 when the level is unknown or a database search fails (also when it
// fails after some matches went out).

// The state of one C-FIND command, from the first callback to the end of the
// provider loop. Owns every record it holds.
struct CFindContext
{
    int connectionNumber = -1;
    int level = 4; // QueryRetrieveLevel: 0 PATIENT, 1 STUDY, 2 SERIES, 3 IMAGE, 4 unknown

    // PATIENT and STUDY: the running study search and the ones still to run
    // (one per value of a Study Instance UID list).
    std::unique_ptr<StudiesIterator> studies;
    QList<SearchFilter> pendingStudySearches;

    // SERIES and IMAGE: the matches, in answer order.
    std::vector<std::unique_ptr<Series>> series;
    std::vector<std::unique_ptr<DicomObject>> objects;

    // The parents of the matches as the index holds them, with their counts,
    // by UID.
    QHash<QString, std::shared_ptr<Study>> studiesByUid;
    QHash<QString, std::shared_ptr<Series>> seriesByUid;

    // PATIENT and STUDY: the regional PACS's studies not held here, answered
    // after the local ones (CFindRegional.h).
    std::vector<std::unique_ptr<Study>> regionalStudies;
    size_t regionalStudiesSent = 0;
};

// The router's handler of C-FIND-RQ: runs the toolkit's C-FIND provider loop
// with cFindCallback and returns its condition.
OFCondition handleCFind(T_ASC_Association *association, T_DIMSE_Message *message,
                        T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// The provider's callback; callbackData is the CFindContext.
void cFindCallback(void *callbackData, OFBool cancelled, T_DIMSE_C_FindRQ *request, DcmDataset *requestIdentifiers,
                   int responseCount, T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifiers,
                   DcmDataset **statusDetail);

// Reads the level and the matching keys of the identifier and runs the
// search of that level into the context; false when the level is unknown or
// the database failed.
bool searchForCFind(CFindContext &context, DcmDataset &identifier);

// Gives every top-level key of the response the value of the first record
// that keeps it (study, then series, then object; each may be null); keys no
// given record keeps are emptied. Texts are encoded in the character set.
void fillFindResponse(DcmDataset &response, const Study *study, const Series *series, const DicomObject *object,
                      const QString &characterSet, int connectionNumber = -1);

// Stores one key's value from the records. True when the value was stored or
// no given record keeps the key (the caller then empties it); false when
// storing failed.
bool putRecordValue(DcmDataset &response, const DcmTagKey &tag, const Study *study, const Series *series,
                    const DicomObject *object, const QString &characterSet, bool *mapped = nullptr);
