#pragma once

#include "database/EntityField.h"

#include <QList>
#include <QPair>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

// Query parameters of the web searches (QIDO-RS studies, series and
// instances; UPS-RS workitems) turned into search filters, and the query
// level of a C-FIND identifier.
//
// A parameter names its attribute by the eight hexadecimal digits of the tag
// or by the attribute's keyword. Values are taken as they arrived: wildcards,
// ranges and backslash-separated lists are left to the search conditions of
// the database layer. Names that match no attribute of a reader are ignored.

// The query items of a request in arrival order; a name may repeat.
using QueryItems = QList<QPair<QString, QString>>;

// Query/Retrieve levels of a C-FIND identifier.
namespace QueryRetrieveLevel {
enum Level : int { Patient = 0, Study = 1, Series = 2, Image = 3, Unknown = 4 };
}

// True when the name is the tag's eight-digit form or its keyword from the
// data dictionary, ignoring case. The whole name: PatientSexNeutered does
// not name PatientSex, nor 00100040x (0010,0040).
bool queryKeyMatchesTag(const DcmTagKey &tag, const QString &name);

// Each item is tested against the reader's attributes in order and fills the
// key of the first that matches; a later item for the same key replaces the
// earlier value.
SearchFilter studyFilterFromQuery(const QueryItems &items);
// Also reads a nested attribute of the Request Attributes Sequence named as
// "sequence.attribute": Scheduled Procedure Step ID or Requested Procedure ID.
SearchFilter seriesFilterFromQuery(const QueryItems &items);
SearchFilter instanceFilterFromQuery(const QueryItems &items);
// The readers a web search uses, as flags.
namespace SearchKeyLevels {
enum Level : int { Study = 1, Series = 2, Instance = 4 };
}
// True when one of the readers of the levels takes the name.
bool isSearchQueryKey(const QString &name, int levels);

// Tests only the last dotted part of a name, so a nested attribute path
// matches on its innermost attribute. Date-time attributes fill a date and a
// time key.
SearchFilter upsFilterFromQuery(const QueryItems &items);

// The Query/Retrieve Level (0008,0052) of the identifier: "PATIENT",
// "STUDY", "SERIES" or "IMAGE" exactly (case matters); anything else, and an
// absent or empty level, is Unknown.
int readQueryRetrieveLevel(DcmItem &dataset);
