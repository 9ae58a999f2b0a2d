#pragma once

#include <QString>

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

// The SOP Instance UID a stored file's name carries (what follows the first
// "." of its name).
QString sopInstanceUidOfFile(const QString &path);

// devicePath + "/" + studyFolder + "/" + objectFileName; the device path is
// taken as it is. Empty when devicePath is empty.
QString objectFilePath(const QString &devicePath, const QString &studyFolder, const QString &modality,
                       const QString &sopInstanceUid);

} // namespace StoragePaths
