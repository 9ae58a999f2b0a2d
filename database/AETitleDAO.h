#pragma once

#include "database/AETitle.h"

#include <QList>
#include <QStringList>

class SqlConnection;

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

    // The steps of one change of an entry, inside a transaction on the
    // connection. selectForUpdate reads the row with the id from the table
    // (not from a cache) and locks it until the transaction ends, so that a
    // change of the same row by another process waits; *aeTitle stays null
    // when there is none.
    static bool selectForUpdate(SqlConnection &connection, int id, AETitlePtr *aeTitle);
    static bool update(SqlConnection &connection, const AETitle &aeTitle);
    // Writes only the certificate file name of the row.
    static bool setCertificateFileName(SqlConnection &connection, int id, const QString &fileName);
    static bool remove(SqlConnection &connection, int id);
    // Whether a row other than the one with exceptId names the file.
    static bool isCertificateNamed(SqlConnection &connection, const QString &fileName, int exceptId, bool *named);

    // Every certificate file name that a row holds (each once, none empty).
    static bool selectCertificateFileNames(QStringList *names);
};
