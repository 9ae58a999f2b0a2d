#pragma once

#include <QString>

// Files that only their owner may read (settings and their copies).
namespace PrivateFile {

// Copies source to target, creating or truncating target with mode 0600
// before any byte is written to it.
bool copy(const QString &source, const QString &target);
// Renames source over target in one step (rename(2)); target is replaced.
bool replace(const QString &source, const QString &target);
// Sets mode 0600.
bool restrictToOwner(const QString &path);

} // namespace PrivateFile
