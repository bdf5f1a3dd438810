#pragma once
// The few file operations of the agent that differ between the platforms:
// folders and files that only the owner may open (where the platform has
// permission bits), and path texts.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::agent {

// Creates the folder and its missing parents (mode 0700 where the platform
// has one); an existing folder is fine.
Error MakePrivateDirs(std::string_view dir);
// Creates or empties a file for reading and writing (mode 0600 when created,
// where the platform has one).
Result<winsys::File> CreatePrivate(std::string_view path);
// The folder part of path, empty when it has none.
std::string DirOf(std::string_view path);
// name inside the folder dir.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace bm::agent
