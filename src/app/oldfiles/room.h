#pragma once
// The room rule: how much free space opening a backup needs, and the fixed
// drive that has the most.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "uploadapi/backup_info.h"

namespace bm::app {

// Bytes of free space that opening the backup needs: a tenth more than the
// old disk held and 1 GiB, or three times the image and 1 GiB when the old
// disk's use is unknown.
int64_t need(const uploadapi::backupInfo& info);

// The temporary folder's name at a drive's root.
inline constexpr std::string_view kOldFilesFolder = "Brindlemoor old files";

// Whether the drive at root ("D:\") can hold the VHDX; an error says why not.
using DriveCheck = std::function<Error(std::string_view root)>;
// The temporary folder at root can be made and kept plain (winsys::PlainFolder):
// Windows opens no VHDX that is compressed or encrypted. A folder it makes
// to find out is removed again.
Error plainTempFolder(std::string_view root);

struct Room {
  std::string root;  // "D:\"; empty when no drive has enough room
  int64_t free = 0;  // the most free bytes of any fixed drive that check did not refuse
};
// The fixed drive with the most free bytes, never avoid ("E:", any case),
// and none that check refuses (it is asked only of drives with room enough,
// roomiest first, and the refusal is logged).
Room roomiestDrive(std::string_view avoid, int64_t needed,
                   const DriveCheck& check = plainTempFolder);

}  // namespace bm::app
