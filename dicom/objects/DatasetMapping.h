#pragma once

#include "database/EntityField.h"
#include "database/Series.h"
#include "database/Study.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

// Reading DICOM data sets into the index field maps (EntityField keys) and
// turning such maps into study and series records. Text is decoded with the
// data set's own Specific Character Set, so the index holds Unicode whatever
// the sender used. Attributes are taken from the top level of the item given
// (no search into sequences unless a sequence is named); absent and empty
// ones leave their key unset. No reader fails.

// Converts one attribute value: texts (decoded; person names with the
// delimiters "=^"; several values as one text with their backslashes), ints,
// unsigned ints, floats and doubles (lists for several values), an attribute
// tag as group * 65536 + element, OB/OW bytes held in memory (not Pixel Data).
// False for sequences and other classes, and for OB/OW values that are Pixel
// Data or not loaded; true otherwise (a single value that cannot be read
// leaves value invalid).
bool elementToVariant(DcmElement *element, QVariant *value, const QString &characterSet);

// The raw Specific Character Set (0008,0005) of the item, all values joined
// by backslashes; empty when absent.
QString readCharacterSet(DcmItem &item);

SearchFilter readStudyFields(DcmItem &dataset);
SearchFilter readSeriesFields(DcmItem &dataset);
// Transfer Syntax UID (key 28) is found only in an item that holds the meta
// information; callers that pass a file's data set take it from the meta
// header themselves.
SearchFilter readObjectFields(DcmItem &dataset);
SearchFilter readWorklistFields(DcmItem &dataset);
SearchFilter readUpsFields(DcmItem &dataset);
// Adds the patient and request keys of a worklist data set to map.
void readWorklistPatientFields(DcmItem &dataset, SearchFilter *map, const QString &characterSet);
// The worklist, object, series and study maps of one data set united; it
// always holds StepStatus = "SCHEDULED".
SearchFilter readAllEntityFields(DcmItem &dataset);

// Finds the attribute at the top level; when its string value is not null,
// sets text to it decoded with the character set (an empty character set
// takes the bytes as UTF-8). Returns the condition of the find, or the
// failing condition of the string read.
OFCondition getDecodedString(DcmItem &dataset, const DcmTagKey &tag, QString *text, const QString &characterSet);

// Collects (tag, value as text) for the listed attributes found anywhere in
// the sequence (its items and their nested sequences). The scan stops at the
// first tag that is not found. Returns the condition of the last search; the
// find condition when the sequence is absent, a good one when it is empty.
OFCondition checkSequenceItems(DcmItem &dataset, const DcmTagKey &sequenceTag, const QList<DcmTagKey> &tags,
                               QList<QPair<DcmTagKey, QString>> *pairs);

// New records, owned by the caller, filled from the text form of the keys
// (an absent key gives an empty text). The study's modalities are not taken:
// they always come from its series.
Study *studyFromEntityFields(const SearchFilter &map);
Series *seriesFromEntityFields(const SearchFilter &map, Study *parent);
