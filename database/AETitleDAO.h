#pragma once

#include "database/AETitle.h"

#include <QList>

// The known remote application entities of AE_TITLES: DICOM peers (type 1)
// and DICOMweb clients (type 2), loaded per type by the AE-title cache and
// edited by the administration interface. Each operation returns true when
// its statement ran.
class AETitleDAO
{
public:
    // Appends one new record per row of the type, in ID order.
    static bool selectAETitles(QList<AETitlePtr> *aeTitles, int type);
    // Adds a row from the record (its id and certificate file name are not
    // written); the new row id goes to *id.
    static bool insert(const AETitle &aeTitle, int *id);
    // Rewrites every column of the row with the record's id.
    static bool update(const AETitle &aeTitle);
    // Deletes the row with the record's id.
    static bool remove(const AETitle &aeTitle);
};
