#pragma once

#include "database/RequestedProcedure.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>

// The data sets that the worklist services answer with: the modality
// worklist item of a C-FIND response and the UPS workitem of UPS C-FIND,
// N-GET and UPS-RS. Each call builds a new data set for the caller.
//
// Both declare Specific Character Set "ISO_IR 192" and write every text as
// UTF-8. A value the toolkit refuses is left out; the writer goes on.

// The procedure with its first scheduled step.
std::unique_ptr<DcmDataset> writeWorklistResponse(const ScheduledProceduresWorklist &procedure);

// The workitem with its (last and only) step: the attributes it was created
// and set with (UpsAttributes), completed from its columns; its SOP UIDs,
// state and modification date-time always from them. A CANCELED workitem
// carries its cancellation as well.
std::unique_ptr<DcmDataset> writeUpsDataset(const UnifiedProceduresWorklist &workitem);

// Adds every key of the request that the answer lacks, empty (a sequence
// without items), so that each asked key comes back; the items of a
// sequence that both have are completed the same way, item by item.
void addRequestedKeys(DcmItem &answer, DcmItem &request);

// The DICOM date-time (DT) of a date "yyyyMMdd" and a time "HHmmss":
// fourteen digits; a missing or unreadable time counts as midnight, a missing
// or unreadable date gives an empty text.
QString dicomDateTime(const QString &date, const QString &time);
