#pragma once
// Folders and what lies in them: making, listing and deleting them, the
// details of a file, and the system's own folders and volumes. Paths are
// UTF-8 texts; the Linux build finds drive-letter paths in the simulated PC.
// Errors carry the system's messages, as "mkdir <path>: <message>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace bm::winsys {

// Creates the one folder at path, whose parent exists (mode 0700 where the
// platform has one). Fails when anything is at path already, so the folder
// is a fresh one.
Error MakeFolder(std::string_view path);

// Deletes what is at path, a folder with everything in it. A link, junction
// or other reparse point is deleted itself and never followed, so nothing
// outside the folder is touched. Goes on past a failure and returns the
// first one; nothing at path is no failure.
Error RemoveTree(std::string_view path);

enum class EntryKind { File, Folder, Other };  // Other: a link or a device
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  int64_t size = 0;
  Time mod;  // the last change, in local time
};
// The entries of a folder whose details could be read, in no particular
// order. Links in it are not followed.
Result<std::vector<FolderEntry>> ListFolder(std::string_view dir);

struct FileDetails {
  int64_t size = 0;
  Time mod;  // the last change, in local time
};
// The size and last change of the file or folder at path.
Result<FileDetails> DetailsOf(std::string_view path);

// The program's own user's Downloads known folder; none when the query fails.
std::optional<std::string> KnownDownloads();
// The environment's SystemDrive, empty when unset.
std::string SystemDrive();
// The folder for temporary files, as GetTempPathW finds it: TMP, TEMP,
// USERPROFILE, and else the Windows folder (on Windows with a closing
// backslash); empty when the system gives none.
std::string TempFolder();

struct VolumeSpace {
  int64_t total = 0;
  int64_t free = 0;  // all free bytes, not only those available to this user
};
// The size of the volume at a volume GUID path ("\\?\Volume{...}\").
Result<VolumeSpace> SpaceOf(std::string_view volume);

// The platform's part of RemoveTree.
namespace folders {
// Deletes the empty folder at path.
Error removeEmptyFolder(std::string_view path);
}  // namespace folders

}  // namespace bm::winsys
