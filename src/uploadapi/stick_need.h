#pragma once
// How much room a stick needs: for the Windows download and for a backup.

#include <cstdint>

namespace bm::uploadapi {

// The room a backup of the system disk needs, from the bytes used on it; 0
// when that is unknown (0 or less).
int64_t BMBackupNeed(int64_t used);

// The room a stick needs for a Windows download of the given size (a default
// when unknown) and, when wanted, the backup.
int64_t BMStickNeed(int64_t download_size, bool with_backup, int64_t used);

}  // namespace bm::uploadapi
