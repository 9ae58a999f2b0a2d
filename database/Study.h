#pragma once

#include <QString>

// One row of DICOM_STUDIES. Plain data: every field but the accession number
// and the study ID is public; those two go through setters that may cut them
// to the DICOM length limit (dicom/cut_accession_and_studyid_to_standard).
class Study
{
public:
    Study() = default;
    explicit Study(int id) : id(id) { }

    int patientId = -1; // the integer PATIENT_ID column
    int id = -1;
    int seriesCount = 0; // filled by searches
    int imagesCount = 0; // filled by searches
    QString pid;
    QString patientName;
    QString patientSex;
    QString patientDob;
    QString studyUid;
    QString studyDate;
    QString studyTime;
    QString description;
    QString modalities; // several values joined by a backslash
    QString physicianName;
    QString institutionName;

    const QString &accessionNumber() const { return accessionNumberValue; }
    const QString &studyId() const { return studyIdValue; }
    void setAccessionNumber(const QString &value);
    void setStudyId(const QString &value);

    // "yyyy/MM/dd/<P>/<patient ID>/<study UID>", escaped for the file system;
    // defined with the stored-file path scheme.
    QString storageFolder() const;

    // Applies the length rule of the two setters to a value read from
    // elsewhere (the study store reads both columns through it).
    static QString cutAccessionNumber(const QString &value);
    static QString cutStudyId(const QString &value);

    static constexpr int kMaxShortStringLength = 16;

private:
    QString accessionNumberValue;
    QString studyIdValue;
};
