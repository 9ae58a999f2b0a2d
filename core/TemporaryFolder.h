#pragma once

#include <QString>

// The folder received and converted files wait in before they reach a storage
// device. Others on the machine must not read those files nor plant links
// there that would make the server remove or write something else.
namespace TemporaryFolder {

// Creates the folder with mode 0700 when it is missing (its parents with the
// usual mode). An existing one must be a real directory (not a link), owned by
// the server's user, with no access for group or others. On refusal *problem
// says what is wrong.
bool ensurePrivate(const QString &path, QString *problem = nullptr);

// The configured temporary folder (storage/dcm_temporary_folder), made private
// as above; empty when it cannot be.
QString configuredPrivateFolder();

// Removes every entry inside the folder; links are removed as links, never
// followed. The folder itself stays. Returns false when an entry stayed.
bool emptyContents(const QString &path, QString *failedEntry = nullptr);

// Creates path as a new empty file with mode 0600 (never through a link, never
// over an existing file), so the toolkit writing it later keeps the mode.
bool createPrivateFile(const QString &path);

} // namespace TemporaryFolder
