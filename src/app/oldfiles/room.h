#pragma once
// The room rule: how much free space opening a backup needs, and the fixed
// drive that has the most.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "uploadapi/backup_info.h"

namespace bm::app {

// Bytes of free space that opening the backup needs: a tenth more than the
// old disk held and 1 GiB, or three times the image and 1 GiB when the old
// disk's use is unknown.
int64_t need(const uploadapi::backupInfo& info);

struct Room {
  std::string root;  // "D:\"; empty when no drive has enough room
  int64_t free = 0;  // the most free bytes of any fixed drive
};
// The fixed drive with the most free bytes, never avoid ("E:", any case).
Room roomiestDrive(std::string_view avoid, int64_t needed);

}  // namespace bm::app
