#pragma once
// Folders and files that only the owner may open (where the platform has
// permission bits), and the path texts to name them.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::winsys {

// Creates the folder and its missing parents (mode 0700 where the platform
// has one); an existing folder is fine.
Error MakePrivateDirs(std::string_view dir);
// Creates or empties a file for reading and writing (mode 0600 when created,
// where the platform has one).
Result<File> CreatePrivate(std::string_view path);
// The folder part of path, empty when it has none. Backslashes separate too
// in Windows paths: every path of the Windows build, and drive-letter paths
// (those of the simulated PC) in the Linux build.
std::string DirOf(std::string_view path);
// name inside the folder dir, joined by the separator of dir's kind.
std::string JoinPath(std::string_view dir, std::string_view name);

// The platform's part of MakePrivateDirs.
namespace privatefiles {
// Whether a folder is at path.
bool isFolder(std::string_view path);
}  // namespace privatefiles

}  // namespace bm::winsys
