/*
 * Carries out the sending side of C-GET and C-MOVE. An init call selects local objects and, for
 * UID requests, may pull missing ones from the regional PACS; each sendNext then advances one
 * position, loads that file, converts it if needed and sends it as a C-STORE. C-GET stores travel
 * on the requester's own association, C-MOVE stores on a sub-association that is rebuilt when a
 * class or syntax was not proposed. The shared index and counters tie the steps together, so init
 * must come before sendNext. Pulled files are released when the handler is destroyed.
 */
#include "dicom/net/GetMoveHandlers.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DicomObjectSelections.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/net/RegionalPacsScu.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/RegionalRetrieveRegistry.h"
#include "dicom/objects/TransferSyntaxes.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <algorithm>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

namespace {

// Codes of this module's own conditions.
const unsigned short kFileMissingCode = 0x0B01;
const unsigned short kFileUnreadableCode = 0x0B02;
const unsigned short kNoStorageContextCode = 0x0B03;

// The text is encoded in the local 8-bit charset, which conditionText decodes again for the log.
OFCondition fileCondition(unsigned short code, const QString &text)
{
    return makeOFCondition(OFM_dcmnet, code, OF_error, text.toLocal8Bit().constData());
}

} // namespace

// A stored object read with delayed loading of long values (pixel data is
// read from the file only when it is converted or sent).
struct RetrievedObjectFile
{
    DcmFileFormat file;
    E_TransferSyntax syntax = EXS_Unknown; // what the data set can be written in now

    DcmDataset &dataset() { return *file.getDataset(); }

    // Reads the file and notes the syntax it is stored in. It may be called again on the same
    // object: prepareContext does so to drop a half-converted data set, and syntax then returns to
    // that of the file. After a failed read syntax keeps its former value.
    OFCondition load(const QString &path)
    {
        if (path.isEmpty() || !QFileInfo::exists(path))
            return fileCondition(kFileMissingCode, QStringLiteral("File '%1' is not exist").arg(path));
        QSharedPointer<QIODevice> device(new QFile(path));
        if (!device->open(QIODevice::ReadOnly))
            return fileCondition(kFileUnreadableCode, QStringLiteral("Unable open file %1 for reading").arg(path));
        const OFCondition condition = DicomDeviceIO::readFileFormat(device, file, DicomDeviceIO::DelayedLoadingLength);
        if (condition.good())
            syntax = dataset().getOriginalXfer();
        return condition;
    }

    // The data set's own SOP class, else the one the index records.
    QByteArray sopClass(const DicomObject &object)
    {
        OFString uid;
        if (dataset().findAndGetOFString(DCM_SOPClassUID, uid).good() && !uid.empty())
            return QByteArray(uid.c_str());
        return object.sopClassUid.toLatin1();
    }

    // Brings the data set into the target syntax (TransferSyntaxes::
    // convertForDelivery).
    OFCondition convertTo(E_TransferSyntax target)
    {
        // Nothing is touched when the data set is already in the target. After a failure syntax
        // still names the old syntax although the data set may be partly changed, so the caller
        // must reload or give the object up.
        if (syntax == target)
            return EC_Normal;
        const OFCondition converted = TransferSyntaxes::convertForDelivery(&dataset(), target);
        if (converted.good())
            syntax = target;
        return converted;
    }
};

namespace {

E_TransferSyntax syntaxOf(const char *uid)
{
    return DcmXfer(uid).getXfer();
}

// An unknown syntax is ruled out first, so it does not pass as uncompressed merely because it is
// not encapsulated.
bool isUncompressed(E_TransferSyntax syntax)
{
    return syntax != EXS_Unknown && !DcmXfer(syntax).isEncapsulated();
}

// Looks at the top four bits alone: 0xB007 gives 0xB000 and is a warning, while 0xA700 gives
// 0xA000 and is not.
bool isWarningStatus(DIC_US status)
{
    return (status & 0xF000) == 0xB000;
}

QString conditionText(const OFCondition &condition)
{
    return QString::fromLocal8Bit(condition.text());
}

// The context for a destination's preferred syntax: one in that syntax, or,
// when it is an uncompressed one, any uncompressed context.
bool choosePreferredContext(const QList<StorageContext> &contexts, E_TransferSyntax preferred, StorageContext *chosen)
{
    // The whole list is searched for the exact syntax before a substitute is considered, so an
    // uncompressed context earlier in the list cannot win over an exact match further down.
    for (const StorageContext &context : contexts) {
        if (context.syntax == preferred) {
            *chosen = context;
            return true;
        }
    }
    // A compressed preference has no substitute. For an uncompressed one the other uncompressed
    // syntaxes differ in encoding but not in pixel values, so with Explicit VR Little Endian
    // preferred, a context in Implicit VR Little Endian will do.
    if (!isUncompressed(preferred))
        return false;
    for (const StorageContext &context : contexts) {
        if (isUncompressed(context.syntax)) {
            *chosen = context;
            return true;
        }
    }
    return false;
}

// Takes this retrieve's registry entry of a pulled object out and deletes
// the received file when no other retrieve needs it; a file that cannot be
// deleted is left to the garbage collector.
void releasePulledObject(const QString &sopInstanceUid)
{
    bool stillNamed = false;
    const QString path = RegionalRetrieveRegistry::instance().takeFilePath(sopInstanceUid, &stillNamed);
    // The order of the tests matters: a file another retrieve still names must not reach
    // QFile::remove, and a file that is already gone must not be recorded as unremoved.
    if (stillNamed || path.isEmpty() || !QFileInfo::exists(path) || QFile::remove(path))
        return;
    int id = 0;
    UnremovedPathsDAO::insert(path, &id);
}

} // namespace

// Tells a lost association from the failure of a single object. Both sendNext methods end the
// transfer on the conditions listed here, while others, such as a missing file or a missing
// presentation context, cost just the current object. A peer that sends no answer in time counts
// as lost too.
bool isAssociationLost(const OFCondition &condition)
{
    return condition == DIMSE_SENDFAILED || condition == DIMSE_READPDVFAILED || condition == DIMSE_NODATAAVAILABLE
        || condition == DIMSE_RECEIVEFAILED || condition == DUL_PEERABORTEDASSOCIATION
        || condition == DUL_PEERREQUESTEDRELEASE || condition == DUL_READTIMEOUT || condition == DUL_NETWORKCLOSED
        || condition == DIMSE_ILLEGALASSOCIATION || condition == DUL_NULLKEY;
}

// --- IGetMoveHandler --------------------------------------------------------------

IGetMoveHandler::~IGetMoveHandler()
{
    localObjects.clear();
    // Counterpart of the expect() calls in retrieveMissingFromRegional: each pulled object gives
    // back its registry entry, whether it was sent or not.
    for (const auto &object : regionalObjects)
        releasePulledObject(object->sopInstanceUid);
    regionalObjects.clear();
}

// Fills the object lists and remainingCount for a UID request. Local objects come first and the
// regional PACS adds those that are absent here. The result is false when the local selection
// fails or when both sources together yield nothing; trouble at the regional PACS alone does not
// fail the request.
bool IGetMoveHandler::findImages(int level, const QStringList &uids, DcmDataset *requestIdentifier)
{
    QVector<DicomObject *> found;
    const bool selected = DicomObjectsDAO::selectObjectsByUids(level, uids, &found);
    // Ownership is taken before the result is checked, so that objects returned by a failed
    // selection are freed with the handler.
    for (DicomObject *object : qAsConst(found))
        localObjects.emplace_back(object);
    if (!selected) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::DicomCore)
            << "IGetMoveHandler: Finding images failed";
        return false;
    }
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << "IGetMoveHandler: Request for " << level << " level uids: " << uids.join(QStringLiteral(", "));
    // Has to be set before the regional search, which adds its own finds to this count.
    remainingCount = int(localObjects.size());

    // The regional search needs the study and series UIDs of the request, so a caller without an
    // identifier gets local objects only.
    if (requestIdentifier && Config::regionalPacsEnabled.value() && Config::regionalPacsExtendedSearchEnabled.value()) {
        findMissingOnRegional(level, uids, requestIdentifier);
        if (!regionalObjects.empty())
            retrieveMissingFromRegional();
    }
    // Objects the regional PACS reported count here even if their transfer failed; such an object
    // fails later, when no file can be loaded for it.
    if (remainingCount == 0) {
        LogRecord(LogLevel::Debug, connectionNumber, LogCategory::DicomCore) << "IGetMoveHandler: Images not found";
        return false;
    }
    return true;
}

// Selection by database id: there is no request identifier to search with, so the regional PACS is
// not asked and the count is that of the local objects.
bool IGetMoveHandler::findImagesById(int kind, int id)
{
    QVector<DicomObject *> found;
    const bool selected = DicomObjectsDAO::selectObjectsById(kind, id, &found);
    for (DicomObject *object : qAsConst(found))
        localObjects.emplace_back(object);
    if (!selected) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore) << "IGetMoveHandler: Finding images failed";
        return false;
    }
    remainingCount = int(localObjects.size());
    if (remainingCount == 0) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore) << "IGetMoveHandler: Images not found";
        return false;
    }
    return true;
}

// Asks the regional PACS for the requested study or series and keeps the answers that are not held
// locally. Nothing is transferred yet. On a failed search the method returns with the lists
// unchanged, so the local objects can still be sent.
void IGetMoveHandler::findMissingOnRegional(int level, const QStringList &uids, DcmDataset *requestIdentifier)
{
    QElapsedTimer clock;
    clock.start();
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << "IGetMoveHandler: Search images on the regional PACS";

    OFString studyText;
    OFString seriesText;
    // The array variant returns all values of a UID list joined by backslashes, where
    // findAndGetOFString would give only the first.
    requestIdentifier->findAndGetOFStringArray(DCM_StudyInstanceUID, studyText);
    requestIdentifier->findAndGetOFStringArray(DCM_SeriesInstanceUID, seriesText);
    // With neither UID the search would have nothing to narrow it, so it is not started.
    if (studyText.empty() && seriesText.empty()) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::Main)
            << "IGetMoveHandler: There are no study and series uids in the request";
        return;
    }

    RegionalFindAnswers answers(3);
    const AETitle regional = Config::regionalPacs.value();
    const OFCondition condition = findRegionalObjects(regional, QString::fromLatin1(studyText.c_str()),
                                                      QString::fromLatin1(seriesText.c_str()), answers);
    if (condition.bad())
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
            << "IGetMoveHandler: Error finding images on the regional PACS: " << condition.text();
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << " IGetMoveHandler: Search images on the regional PACS time: " << clock.elapsed();
    if (condition.bad())
        return;

    QSet<QString> local;
    for (const auto &object : localObjects)
        local.insert(object->sopInstanceUid);
    // The search is made by study and series and can return objects nobody asked for. At level 3
    // the uids name single objects, so answers outside them are dropped; at other levels this set
    // stays empty and is not consulted.
    const QSet<QString> requested = level == 3 ? QSet<QString>(uids.begin(), uids.end()) : QSet<QString>();
    for (auto &object : answers.objects) {
        if (local.contains(object->sopInstanceUid) || (level == 3 && !requested.contains(object->sopInstanceUid)))
            continue;
        // Adding the UID also filters out repeated answers: with A held locally and the answers A,
        // B, B, just one B is kept. It has to happen before the move below, which gives the object
        // away.
        local.insert(object->sopInstanceUid);
        regionalObjects.push_back(std::move(object));
    }
    remainingCount += int(regionalObjects.size());
}

// Pulls the objects found on the regional PACS and waits for each C-MOVE in turn. Failures are
// logged and not returned: an object that did not arrive has no file to load and is counted as
// failed when its turn to be sent comes.
void IGetMoveHandler::retrieveMissingFromRegional()
{
    LogRecord(LogLevel::Debug, connectionNumber, LogCategory::Main)
        << "IGetMoveHandler: Retrieving images from regional pacs for C-MOVE";
    QElapsedTimer clock;
    clock.start();

    // One C-MOVE per series, naming its study and series as the Study Root
    // hierarchy asks; the objects arrive on the Store service meanwhile.
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    // The map sorts by key, so this list keeps the series in the order in which the search
    // returned them.
    QList<QPair<QString, QString>> seriesOrder;
    QMap<QPair<QString, QString>, QStringList> objectsOfSeries;
    for (const auto &object : regionalObjects) {
        // All objects are announced before the first C-MOVE goes out, because they can arrive
        // while that call is still running.
        registry.expect(object->sopInstanceUid);
        // An object without a series or study gets empty strings in its key, and the identifier
        // below then leaves those attributes out.
        const QPair<QString, QString> key(object->series && object->series->study ? object->series->study->studyUid
                                                                                  : QString(),
                                          object->series ? object->series->uid : QString());
        if (!objectsOfSeries.contains(key))
            seriesOrder.append(key);
        objectsOfSeries[key].append(object->sopInstanceUid);
    }

    MoveSCU mover(Config::regionalPacs.value());
    OFCondition result = EC_Normal;
    int failed = 0;
    for (const auto &key : qAsConst(seriesOrder)) {
        DcmDataset identifier;
        identifier.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
        if (!key.first.isEmpty())
            identifier.putAndInsertString(DCM_StudyInstanceUID, key.first.toLatin1().constData());
        if (!key.second.isEmpty())
            identifier.putAndInsertString(DCM_SeriesInstanceUID, key.second.toLatin1().constData());
        // A backslash separates the values of a DICOM attribute, so the UIDs 1.2.3 and 1.2.4 are
        // sent as one list, 1.2.3\1.2.4.
        identifier.putAndInsertString(DCM_SOPInstanceUID,
                                      objectsOfSeries.value(key).join(QLatin1Char('\\')).toLatin1().constData());
        const OFCondition condition = mover.move(&identifier);
        if (condition.bad()) {
            if (result.good())
                result = condition;
            // A move can fail before any object is counted, for example when no connection is
            // made. The whole series is then taken as failed: with 5 objects and a failedCount of
            // 0 this adds 5, with a failedCount of 2 it adds 2. The loop goes on, as another
            // series may still succeed.
            failed += mover.failedCount > 0 ? mover.failedCount : objectsOfSeries.value(key).size();
        } else {
            // A good condition does not mean that everything arrived: single objects can fail
            // within a completed move.
            failed += mover.failedCount;
        }
    }

    if (result.good() && failed == 0) {
        LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
            << "IGetMoveHandler: Loading image from regional pacs via C-MOVE time: " << clock.elapsed();
        return;
    }
    LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
        << "IGetMoveHandler: C-Move: Retrieving images from the regional PACS failed";
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << "IGetMoveHandler: Loading image from regional pacs via C-MOVE failed (failed " << failed << " out of "
        << int(regionalObjects.size()) << ")";
}

// Lists the objects after the current one. With 5 objects and index 1 these are positions 2, 3 and
// 4; before the first advance, with index at -1, it is all of them.
QStringList IGetMoveHandler::unsentSopInstanceUids() const
{
    QStringList uids;
    for (int i = index + 1; i < objectCount(); ++i)
        uids.append(objectAt(i)->sopInstanceUid);
    return uids;
}

// Moves to the next object, or returns false at the end and leaves index on the last one. After an
// init call index is -1, so with 3 objects three calls succeed and the fourth returns false.
bool IGetMoveHandler::advance()
{
    if (index + 1 >= objectCount())
        return false;
    ++index;
    return true;
}

// Joins the two lists into one numbering, local objects first. With 2 local and 3 regional
// objects, position 3 is the second regional one. Positions out of range give null, and the
// handler keeps ownership of what is returned.
DicomObject *IGetMoveHandler::objectAt(int position) const
{
    const int local = int(localObjects.size());
    if (position < 0 || position >= objectCount())
        return nullptr;
    return position < local ? localObjects.at(size_t(position)).get()
                            : regionalObjects.at(size_t(position - local)).get();
}

QString IGetMoveHandler::currentFilePath() const
{
    const DicomObject *object = currentObject();
    if (!object)
        return QString();
    // A local object knows its own path, whereas the file of a pulled object is known only to the
    // registry. If that names no path, loading fails and the object is counted as failed.
    if (index < int(localObjects.size()))
        return object->filePath();
    return RegionalRetrieveRegistry::instance().filePath(object->sopInstanceUid);
}

// Every outcome takes exactly one object off remainingCount and adds it to one of the three other
// counters, so the four together stay equal to the number of selected objects. Calling this twice
// for one object would break that.
void IGetMoveHandler::countStoreStatus(DIC_US status)
{
    if (status == STATUS_Success) {
        ++completedCount;
        --remainingCount;
    } else if (isWarningStatus(status)) {
        ++warningCount;
        --remainingCount;
    } else {
        countFailure();
    }
}

void IGetMoveHandler::countFailure()
{
    ++failedCount;
    --remainingCount;
    // The UID is taken from the current position, so advance() must have moved to the failed
    // object beforehand.
    if (const DicomObject *object = currentObject())
        failedUids.append(object->sopInstanceUid);
}

// Used when the association is lost. It includes the current object, so the caller must not call
// countFailure for it as well. With 5 objects, index 2 and 3 remaining, positions 2, 3 and 4 are
// marked failed and index ends at 4, after which advance() returns false.
void IGetMoveHandler::countRestAsFailed()
{
    for (int i = std::max(index, 0); i < objectCount() && remainingCount > 0; ++i) {
        failedUids.append(objectAt(i)->sopInstanceUid);
        ++failedCount;
        --remainingCount;
    }
    index = objectCount() - 1;
}

// --- CGetHandler -------------------------------------------------------------------

CGetHandler::CGetHandler(T_ASC_Association *association, T_ASC_PresentationContextID getContextId, DIC_US getMessageId)
    : association(association), getContextId(getContextId), getMessageId(getMessageId)
{
}

bool CGetHandler::initByIds(int kind, int id)
{
    // Placed before the first object, so that the first advance() lands on position 0.
    index = -1;
    ready = findImagesById(kind, id);
    return ready;
}

bool CGetHandler::initByUids(int level, const QStringList &uids, DcmDataset *requestIdentifier)
{
    index = -1;
    ready = findImages(level, uids, requestIdentifier);
    return ready;
}

// Sends one object per call and reports Sent, SendFailed, Finished or Stopped. SendFailed concerns
// one object and the caller can go on; Finished means there is nothing more to send, also because
// the association was lost.
int CGetHandler::sendNext()
{
    // Checked before advance(), so that the object that is not sent any more still shows up in
    // unsentSopInstanceUids().
    if (stopsBeforeNext())
        return Stopped;
    if (!advance())
        return Finished;
    if (!ready) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::DicomCore)
            << " C_GET DIMSE_storeUser failed. CGetHandler is not initialized";
        countFailure();
        return SendFailed;
    }

    DIC_US status = STATUS_Success;
    const OFCondition condition = sendObject(*currentObject(), currentFilePath(), &status);
    if (condition.good() && (status == STATUS_Success || isWarningStatus(status))) {
        countStoreStatus(status);
        return Sent;
    }
    // The C-STORE itself went through but the requester refused the object, so the association is
    // still usable for the next one.
    if (condition.good()) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
            << " C_GET: the requester answered the C-STORE of " << currentObject()->sopInstanceUid << " with status 0x"
            << QString::number(status, 16);
        countFailure();
        return SendFailed;
    }
    LogRecord(LogLevel::Error, connectionNumber, LogCategory::DicomCore)
        << " C_GET DIMSE_storeUser failed. Text: " << condition.text();
    // Nothing more can be sent, and the remaining objects are counted here at once instead of
    // failing one by one.
    if (isAssociationLost(condition)) {
        countRestAsFailed();
        return Finished;
    }
    countFailure();
    return SendFailed;
}

// Sends one file over the requester's association. Status is set only once the C-STORE was tried,
// and the caller presets it to success, so the returned condition has to be checked first.
OFCondition CGetHandler::sendObject(const DicomObject &object, const QString &path, DIC_US *status)
{
    RetrievedObjectFile loaded;
    OFCondition condition = loaded.load(path);
    if (condition.bad())
        return condition;
    const QByteArray sopClass = loaded.sopClass(object);
    // The requester's contexts do not change during the association.
    auto contexts = storageContexts.find(sopClass);
    // Looked up once per SOP class and kept, so a study with hundreds of images of one class
    // searches the contexts a single time.
    if (contexts == storageContexts.end())
        contexts = storageContexts.insert(sopClass, acceptedContextsOf(association, sopClass, true));
    StorageContext context;
    if (!TransferSyntaxes::chooseDeliveryContext(*contexts, loaded.syntax, loaded.syntax, &context))
        return fileCondition(
            kNoStorageContextCode,
            QStringLiteral("No presentation context with the requester as SCP for %1 in %2 nor in "
                           "a syntax the object goes into without loss")
                .arg(QString::fromLatin1(sopClass), QString::fromLatin1(DcmXfer(loaded.syntax).getXferName())));
    condition = loaded.convertTo(context.syntax);
    if (condition.bad())
        return condition;

    // The message ID comes from the association's own counter because the sub-operation shares
    // that association with the C-GET request.
    T_DIMSE_C_StoreRQ request
        = newDimseRequest<T_DIMSE_C_StoreRQ>(association->nextMsgID++, sopClass.constData(), DIMSE_PRIORITY_LOW);
    OFStandard::strlcpy(request.AffectedSOPInstanceUID, object.sopInstanceUid.toLatin1().constData(),
                        sizeof(request.AffectedSOPInstanceUID));

    T_DIMSE_C_StoreRSP response {};
    DcmDataset *statusDetail = nullptr;
    T_DIMSE_DetectedCancelParameters cancel {};
    condition = DIMSE_storeUser(association, context.id, &request, nullptr, &loaded.dataset(), nullptr, nullptr,
                                DIMSE_NONBLOCKING, Dicom::dimseTimeout(), &response, &statusDetail, &cancel);
    delete statusDetail;
    // The requester may send a C-CANCEL while the answer to this C-STORE is awaited, and
    // DIMSE_storeUser passes it out here. Only one that names the message ID of this C-GET is
    // noted. The object just sent still gets its own result.
    if (cancel.cancelEncountered) {
        if (cancel.req.MessageIDBeingRespondedTo == getMessageId)
            cancelNoticed = true;
        else
            LogRecord(LogLevel::Debug, connectionNumber, LogCategory::DicomCore)
                << " C_GET: a C-CANCEL for message ID " << cancel.req.MessageIDBeingRespondedTo
                << " names no operation in progress, ignored";
    }
    *status = response.DimseStatus;
    return condition;
}

// --- CMoveHandler ------------------------------------------------------------------

CMoveHandler::CMoveHandler(const AETitle *destination, const AETitle *calling, DIC_US moveOriginatorMessageId)
    : moveOriginatorMessageId(moveOriginatorMessageId), destination(destination ? *destination : AETitle()),
      calling(calling ? *calling : AETitle())
{
    // The parameter of the same name may be null, so the member copy is read. A preference the
    // toolkit does not know is dropped, and objects then go out in their own syntax.
    const QByteArray preferred = this->destination.preferredTransferSyntax.toLatin1();
    if (!preferred.isEmpty() && syntaxOf(preferred.constData()) != EXS_Unknown)
        preferredSyntax = preferred;
}

CMoveHandler::~CMoveHandler()
{
    // Runs before the base class destructor, so the association is closed before the pulled files
    // are deleted.
    subAssociation.close();
}

bool CMoveHandler::initByIds(int kind, int id)
{
    if (destination.aeTitle.isEmpty())
        return false;
    index = -1;
    // The selection runs first, and its result is passed on even if it is false, so that the
    // failure is logged with the level given here and no connection is opened.
    return connectDestination(findImagesById(kind, id), LogLevel::Warn);
}

bool CMoveHandler::initByUids(int level, const QStringList &uids, DcmDataset *requestIdentifier)
{
    if (destination.aeTitle.isEmpty())
        return false;
    index = -1;
    return connectDestination(findImages(level, uids, requestIdentifier), LogLevel::Error);
}

// Opens the sub-association with contexts planned for as many of the selected objects as fit,
// which saves later rebuilds. The handler becomes ready only when the selection and the connection
// both succeeded.
bool CMoveHandler::connectDestination(bool selected, int warnLevel)
{
    QElapsedTimer clock;
    clock.start();
    if (!selected) {
        LogRecord(warnLevel, connectionNumber, LogCategory::DicomCore) << " C-Move: cannot load images";
    } else {
        LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
            << " Count of images for C-MOVE: " << int(localObjects.size())
            << ", images from regional pacs: " << int(regionalObjects.size());
        subAssociation.setStopFlag(stopFlag, std::chrono::milliseconds(kStopGraceMs));
        StorageProposal first;
        if (const DicomObject *object = objectAt(0))
            first = proposalFrom(0, object->sopClassUid.toLatin1(), plannedSyntax(*object));
        // An association needs at least one presentation context. This one only gets the
        // connection opened; openContextsFor proposes the real class once the first file has been
        // read.
        if (first.isEmpty()) // no class known before the files are read
            first.add(UID_VerificationSOPClass, QByteArray());
        const OFCondition condition = subAssociation.connect(&destination, first.contexts());
        if (condition.good()) {
            ready = true;
            // Recorded after a successful connect only, because openContextsFor takes it as what
            // the open association was asked for.
            proposal = first;
        } else {
            LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
                << " C-Move: cannot build association. Error: " << condition.text();
        }
    }
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << " C-Move: handler initialization time: " << clock.elapsed() << " msec";
    return ready;
}

// Sends one object per call over the sub-association. Besides the object's own result it looks
// after the association's life: it is closed at the end, on a stop that cut a transfer off and on
// a loss.
int CMoveHandler::sendNext()
{
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << " Count of remaining images for C-MOVE: " << remainingCount;
    // The remaining count is tested first, so a retrieve whose objects are all dealt with ends as
    // Finished even if a stop is raised at that moment.
    if (remainingCount >= 1 && stopsBeforeNext())
        return Stopped;
    if (remainingCount < 1 || !advance()) {
        LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
            << " C-MOVE completed. Current status: EndOfStream";
        subAssociation.close();
        return Finished;
    }
    // Also reached after a failed rebuild: each remaining object then fails in its own call,
    // without a new attempt to connect.
    if (!ready) {
        LogRecord(LogLevel::Debug, connectionNumber, LogCategory::DicomCore)
            << " C-MOVE handler is not initialized. Current status: ERROR";
        countFailure();
        return SendFailed;
    }

    const int number = index + 1;
    const int total = objectCount();
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << " Sending image " << number << " from " << total << " via C-MOVE";
    DIC_US status = STATUS_Success;
    const OFCondition condition = sendObject(*currentObject(), currentFilePath(), &status);
    if (condition.good() && (status == STATUS_Success || isWarningStatus(status))) {
        countStoreStatus(status);
        LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
            << " Sending image " << number << " from " << total << " via C-MOVE success. Current status: PENDING";
        return Sent;
    }
    if (isAssociationLost(condition) && stopRaised()) {
        // Cut off by the stop (or lost meanwhile): this one failed, the
        // objects after it were not sent.
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
            << " Sending image " << number << " from " << total
            << " via C-MOVE failed: the server is stopping. Text: " << conditionText(condition);
        countFailure();
        subAssociation.close();
        ready = false;
        return Stopped;
    }
    // Without a stop a lost association fails the current object and all after it, unlike the case
    // above, where the later ones stay unsent.
    if (isAssociationLost(condition)) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::DicomCore)
            << " Sending image " << number << " from " << total
            << " via C-MOVE failed. The SCU has been dropped association. Abort operation";
        countRestAsFailed();
        subAssociation.close();
        ready = false;
        return Finished;
    }
    countFailure();
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore)
        << " Sending image " << number << " from " << total << " via C-MOVE failed. Current status: ERROR";
    // Two kinds of failure end here. A good condition means the destination answered with an error
    // status, shown with four hex digits, such as 0xa700 or 0x0122; otherwise the text of the
    // condition is logged.
    LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
        << " C-Move: sending image to " << destination.aeTitle << " failed. Text: "
        << (condition.good() ? QStringLiteral("C-STORE status 0x%1").arg(status, 4, 16, QLatin1Char('0'))
                             : conditionText(condition));
    return SendFailed;
}

OFCondition CMoveHandler::sendObject(const DicomObject &object, const QString &path, DIC_US *status)
{
    RetrievedObjectFile loaded;
    OFCondition condition = loaded.load(path);
    if (condition.bad())
        return condition;

    const QByteArray sopClass = loaded.sopClass(object);
    // The sub-association is separate from the requester's, so its message IDs come from a counter
    // of this handler.
    T_DIMSE_C_StoreRQ request
        = newDimseRequest<T_DIMSE_C_StoreRQ>(nextMessageId++, sopClass.constData(), DIMSE_PRIORITY_LOW);
    OFStandard::strlcpy(request.AffectedSOPInstanceUID, object.sopInstanceUid.toLatin1().constData(),
                        sizeof(request.AffectedSOPInstanceUID));
    // The originator fields are optional in a C-STORE request, and opts must flag them to have
    // them sent. An AE title has at most 16 characters, hence the cut.
    if (!calling.aeTitle.isEmpty()) {
        OFStandard::strlcpy(request.MoveOriginatorApplicationEntityTitle,
                            calling.aeTitle.toLocal8Bit().left(16).constData(),
                            sizeof(request.MoveOriginatorApplicationEntityTitle));
        request.MoveOriginatorID = moveOriginatorMessageId;
        request.opts = O_STORE_MOVEORIGINATORAETITLE | O_STORE_MOVEORIGINATORID;
    }

    T_ASC_PresentationContextID contextId = 0;
    // Must come before the association is passed to DIMSE_storeUser, since it may close the
    // present one and open another.
    condition = prepareContext(loaded, path, sopClass, &contextId);
    if (condition.bad())
        return condition;

    const int timeoutMs = Config::regionalPacsUploadTimeout.value();
    // Milliseconds are rounded up to whole seconds: 1500 becomes 2 and 1 becomes 1. Rounding down
    // would turn a short limit into 0, which below selects blocking mode without a time limit.
    const int timeout = timeoutMs <= 0 ? 0 : (timeoutMs + 999) / 1000;
    T_DIMSE_C_StoreRSP response {};
    DcmDataset *statusDetail = nullptr;
    condition
        = DIMSE_storeUser(subAssociation.association(), contextId, &request, nullptr, &loaded.dataset(), nullptr,
                          nullptr, timeout > 0 ? DIMSE_NONBLOCKING : DIMSE_BLOCKING, timeout, &response, &statusDetail);
    delete statusDetail;
    *status = response.DimseStatus;
    return condition;
}

// Finds a context for the object and converts the data set to match it. The destination's
// preferred syntax is tried first; if it is not accepted or the conversion fails, the object's own
// syntax or another it can take without loss is used.
OFCondition CMoveHandler::prepareContext(RetrievedObjectFile &object, const QString &path, const QByteArray &sopClass,
                                         T_ASC_PresentationContextID *contextId)
{
    QList<StorageContext> contexts;
    StorageContext chosen;
    // The object is brought into the preferred syntax only on a context the
    // destination took in it: a lossy copy goes to no one that did not ask.
    if (wantsPreferredSyntax(sopClass)) {
        // No association is left at this point and ready is false. The error is not one of the
        // lost-association conditions, so this object fails here and the later ones fail in
        // sendNext.
        if (!openContextsFor(sopClass, preferredSyntax, &contexts))
            return EC_InternalError;
        const E_TransferSyntax preferred = syntaxOf(preferredSyntax.constData());
        if (choosePreferredContext(contexts, preferred, &chosen)) {
            const OFCondition converted = object.convertTo(chosen.syntax);
            if (converted.good()) {
                *contextId = chosen.id;
                return EC_Normal;
            }
            LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
                << " C-Move: cannot change representation to the preferred Transfer Syntax. Try store this in "
                   "current Transfer Syntax. Error: "
                << converted.text();
            // A conversion that failed half-way may have left the data set
            // decoded: the stored object is read again.
            const OFCondition reloaded = object.load(path);
            // Without a readable copy there is nothing left to fall back to.
            if (reloaded.bad())
                return reloaded;
        }
    }

    // Reached when no preference applies, when the destination did not accept it or when the
    // conversion failed. After a reload the object's syntax is that of the file again.
    if (!openContextsFor(sopClass, DcmXfer(object.syntax).getXferID(), &contexts))
        return EC_InternalError;
    if (!TransferSyntaxes::chooseDeliveryContext(contexts, object.syntax, object.syntax, &chosen))
        return fileCondition(
            kNoStorageContextCode,
            QStringLiteral("The destination does not accept %1 in %2 nor in a syntax the object goes "
                           "into without loss")
                .arg(QString::fromLatin1(sopClass), QString::fromLatin1(DcmXfer(object.syntax).getXferName())));
    const OFCondition converted = object.convertTo(chosen.syntax);
    if (converted.bad())
        return converted;
    *contextId = chosen.id;
    return EC_Normal;
}

bool CMoveHandler::wantsPreferredSyntax(const QByteArray &sopClass) const
{
    // The refusal is remembered per SOP class: a destination may turn the syntax down for one
    // class and take it for another. The key is class, space, syntax, and a UID cannot contain a
    // space.
    return !preferredSyntax.isEmpty() && !refusedContexts.contains(sopClass + ' ' + preferredSyntax);
}

// Makes sure the class, and if possible the syntax, was proposed to the destination, rebuilding
// the association if not, and returns the contexts accepted for the class. True does not promise a
// usable context: the list may be empty, and the caller has to choose from it.
bool CMoveHandler::openContextsFor(const QByteArray &sopClass, const QByteArray &syntax,
                                   QList<StorageContext> *contexts)
{
    const QByteArray key = sopClass + ' ' + syntax;
    const bool proposable = !refusedContexts.contains(key);
    // A pair already refused does not cause a rebuild, otherwise each further object of that kind
    // would open a new association just to be refused again.
    if (!proposal.hasClass(sopClass) || (proposable && !proposal.covers(sopClass, syntax))) {
        // The current object is covered by the class and syntax passed in, so the planning goes on
        // with the one after it.
        if (!rebuildAssociation(proposalFrom(index + 1, sopClass, proposable ? syntax : QByteArray()))) {
            ready = false;
            return false;
        }
    }
    *contexts = acceptedContextsOf(subAssociation.association(), sopClass);
    const E_TransferSyntax wanted = syntaxOf(syntax.constData());
    // The syntax counts as refused only if the proposal held a context of its own for it. In a
    // context offering several syntaxes the destination picks one, which says nothing about the
    // others.
    if (proposal.hasOwnContext(sopClass, syntax)
        && std::none_of(contexts->begin(), contexts->end(),
                        [wanted](const StorageContext &context) { return context.syntax == wanted; }))
        refusedContexts.insert(key); // not proposed again for the next objects
    return true;
}

// Plans from the class and syntax in the index, without opening the file. If the file turns out to
// differ, openContextsFor corrects the plan when the object is sent.
QByteArray CMoveHandler::plannedSyntax(const DicomObject &object) const
{
    return wantsPreferredSyntax(object.sopClassUid.toLatin1()) ? preferredSyntax : object.transferSyntaxUid.toLatin1();
}

StorageProposal CMoveHandler::proposalFrom(int position, const QByteArray &sopClass, const QByteArray &syntax) const
{
    StorageProposal next;
    // Added ahead of the loop so that the object about to be sent has its place even if the later
    // ones fill the proposal.
    next.add(sopClass, syntax);
    // Objects whose class or syntax does not fit any more wait for the next
    // association; the later ones may still fit.
    for (int i = position; i < objectCount() && next.size() < kMaxPresentationContexts; ++i) {
        const DicomObject *object = objectAt(i);
        const QByteArray objectClass = object->sopClassUid.toLatin1();
        const QByteArray objectSyntax = plannedSyntax(*object);
        // For a refused pair the class is still proposed, with an empty syntax in place of the
        // refused one.
        next.add(objectClass, refusedContexts.contains(objectClass + ' ' + objectSyntax) ? QByteArray() : objectSyntax);
    }
    return next;
}

// Contexts are fixed when an association is negotiated, so new ones need a new association. The
// old one is closed and its state cleared before connecting; on failure the handler is therefore
// left not ready and with an empty proposal.
bool CMoveHandler::rebuildAssociation(const StorageProposal &next)
{
    LogRecord(LogLevel::Trace, connectionNumber, LogCategory::DicomCore) << " C-Move: rebuilding association";
    subAssociation.close();
    proposal = StorageProposal();
    ready = false;
    const OFCondition condition = subAssociation.connect(&destination, next.contexts());
    if (condition.bad()) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::DicomCore) << " C-Move: cannot rebuild association";
        subAssociation.close();
        return false;
    }
    ready = true;
    proposal = next;
    return true;
}
