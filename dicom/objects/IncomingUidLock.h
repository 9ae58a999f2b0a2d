#pragma once

#include <QString>

#include <memory>

// Keeps the stores of one SOP Instance UID in this process apart: a second
// store of an object waits until the first has written its rows or given up,
// and then finds the object in the index (or not) like any later store. The
// index has no unique key on the UID, so two stores that both looked it up
// before either committed would each add a row.
class IncomingUidLock
{
public:
    // Waits while another store holds the UID; held until the last copy goes.
    static std::shared_ptr<IncomingUidLock> acquire(const QString &sopInstanceUid);

    ~IncomingUidLock();
    IncomingUidLock(const IncomingUidLock &) = delete;
    IncomingUidLock &operator=(const IncomingUidLock &) = delete;

private:
    explicit IncomingUidLock(const QString &sopInstanceUid) : uid(sopInstanceUid) { }
    QString uid;
};
