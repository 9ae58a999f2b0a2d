#pragma once

#include <QString>
#include <QStringList>

// Where a stored object lives under the root directory of its storage device:
//   <device>/<yyyy>/<MM>/<dd>/<first character of the patient ID, upper case>/
//   <patient ID>/<study instance UID>/<modality>.<SOP instance UID>
// The place is computed from the index fields, never stored, so these rules
// must stay as they are or stored objects could no longer be found.
namespace StoragePaths {

// What an interrupted re-encoding of a stored file can leave beside it (its
// path plus one of these): the original under a second name, and the new
// file being written.
constexpr const char *kReencodingBackupSuffix = ".bak.bak";
constexpr const char *kReencodingStagingSuffix = ".part";
constexpr const char *const kReencodingLeftoverSuffixes[] = { kReencodingBackupSuffix, kReencodingStagingSuffix };

// The second name an overwrite gives the file it replaces until the new
// file's rows are committed: "<folder of the stored file>/.replaced-<id>",
// id being the journal record of the placement (DICOM_UNREMOVED_PATHS). While
// the rows are not committed that record names the stored file, so that the
// second name is found from it; their commit makes it name the second name,
// which is garbage from then on. Nothing of it comes from received data.
QString replacedFileBackup(const QString &storedPath, int recordId);
// The copy of a received file that a placement (journal record id) makes
// beside the stored path when the file comes from another file system,
// until it is renamed to the stored path: "<folder>/.incoming-<id>". What a
// crash leaves under it is never needed: the record's place was not given
// the file yet.
QString incomingCopy(const QString &storedPath, int recordId);
// Whether the path is the second name that the record with that id gives
// the file an overwrite replaced (the record after the rows' commit).
bool isReplacedFileBackup(const QString &path, int recordId);
// Whether a file name is one that earlier versions gave a replaced file
// (".replaced-" and a UUID), with no record to tell whether the overwrite
// committed.
bool isUnrecordedReplacedFileName(const QString &fileName);

// Replaces the characters that file systems refuse in names:
// ":" "-", " " "_", ">" "[gt]", "<" "[lt]", "?" "[qs]", "*" "[as]",
// "|" "[vb]", '"' "[qt]". Escaping twice changes nothing.
QString escapeFileName(const QString &text);

// One folder or file name made from values of a received object: escaped as
// above, and besides "/" "[sl]", "\" "[bs]", NUL "[nu]", and a name that is
// exactly "." or ".." gets each dot as "[dt]"; so a value can never name a
// place outside the folder it is put in.
QString escapePathComponent(const QString &text);

// "<yyyy>/<MM>/<dd>/<P>/<patient ID>/<study UID>", every part escaped: the date
// part is empty when studyDate is, the patient part when pid is.
QString studyFolder(const QString &studyDate, const QString &pid, const QString &studyUid);

// "<modality>.<SOP instance UID>", escaped.
QString objectFileName(const QString &modality, const QString &sopInstanceUid);

// Every text that escapePathComponent turns into the escaped one: each
// replacement in it taken as it stands or as the character it replaces
// (but "[nu]" only as it stands: no UID the index holds has a NUL). False,
// with *texts empty, when there are more than limit of them.
bool unescapedForms(const QString &escaped, int limit, QStringList *texts);

// The texts after each "." of the path's file name, as they stand.
QStringList textsAfterDots(const QString &path);

// The SOP Instance UIDs an object whose stored file has the path's name may
// carry. A name is "<modality>.<UID>" escaped, and a modality may hold dots
// as a UID does, so its UID is the text after one of the name's dots (one
// before which stands no more than a modality of the index's 16 characters),
// in any of its unescaped forms. Only narrows a search of the index: the
// object whose stored path the file is has one of these, and no other. False
// when there are more than limit.
bool possibleSopInstanceUids(const QString &path, int limit, QStringList *uids);
// The same for the study UID, from the folder that holds the file.
bool possibleStudyUids(const QString &path, int limit, QStringList *uids);

// devicePath + "/" + studyFolder + "/" + objectFileName; the device path is
// taken as it is. Empty when devicePath is empty.
QString objectFilePath(const QString &devicePath, const QString &studyFolder, const QString &modality,
                       const QString &sopInstanceUid);

} // namespace StoragePaths
