#pragma once

#include "database/EntityField.h"
#include "database/IDBIterator.h"
#include "database/Study.h"

// The studies matching the study-level conditions of a filter, each with its
// series and object counts and its modalities, for C-FIND at study level.
// No order and no limit.
class StudiesIterator : public IDBIterator<Study>
{
public:
    explicit StudiesIterator(const SearchFilter &filter) : filter(filter) { }
    ~StudiesIterator() override;

    void search() override;

protected:
    std::unique_ptr<Study> recordFromRow(const QSqlQuery &query) const override;

private:
    SearchFilter filter;
};
