#pragma once
// The data folder made safe before anything is written to it: a folder that
// only SYSTEM and the Administrators can reach, holding no links.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace bm::winsys {

// Makes folder (and its "logs") a real folder owned by the Administrators
// whose access list grants full access to SYSTEM and the Administrators only;
// everything below it keeps only what it inherits from the folder. A link at
// folder is first moved aside to folder + ".link-" and the seconds since 1970
// (from clock); links below it are deleted, never what they point to. Stops
// at the first failure, leaving the folder partly secured.
Error SecureDir(std::string_view folder, Clock& clock = SystemClock());

// The file-system part of SecureDir, one for each build. Paths are UTF-8
// texts; the Linux build finds drive-letter paths in the simulated PC.
namespace securedir {

enum class Kind { Missing, Link, Folder, File };

// Joins a folder and an entry's name.
extern const char kSeparator;

// What lies at path itself, without following a link. A symbolic link, a
// junction, a mount point or any other reparse point is a link.
Result<Kind> kindOf(std::string_view path);
// The names of folder's entries, in no particular order.
Result<std::vector<std::string>> entryNames(std::string_view folder);
// Creates the folder with any missing parents; a folder or a link already at
// path is left as it is.
Error makeFolders(std::string_view path);
// Deletes the link at path itself.
Error removeLink(std::string_view path);

// The two access rules.
class Access {
 public:
  virtual ~Access() = default;
  // The folder itself: owner and protected access list of its own.
  virtual Error protectFolder(std::string_view folder) = 0;
  // Anything below it: only what it inherits from the folder.
  virtual Error inheritOnly(std::string_view path) = 0;
};
Result<std::unique_ptr<Access>> newAccess();

}  // namespace securedir

}  // namespace bm::winsys
