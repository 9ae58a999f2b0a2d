#pragma once

#include "database/DicomObject.h"
#include "database/IDBIterator.h"

// Every object of one series with its series, study and storage device (so
// that DicomObject::filePath works), in the order the database returns them;
// objects whose storage device row is missing are left out. Used to walk a
// series during its upload to the regional PACS.
class DicomObjectsIterator : public IDBIterator<DicomObject>
{
public:
    explicit DicomObjectsIterator(int seriesId) : seriesId(seriesId) { }
    ~DicomObjectsIterator() override;

    void search() override;

protected:
    std::unique_ptr<DicomObject> recordFromRow(const QSqlQuery &query) const override;

private:
    int seriesId;
};
