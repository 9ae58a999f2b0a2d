#pragma once

#include <QString>

// A folder private to the current user for sockets and other runtime files.
namespace RuntimeDirectory {
// PACS_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/pacs-server, else
// <temp>/pacs-server-<uid>. Created with mode 0700; an existing folder that
// another user owns or others can write is not used (the temporary folder
// itself is returned with a unique suffix instead).
QString path();
} // namespace RuntimeDirectory
