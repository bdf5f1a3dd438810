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

// a + b for byte counts, held at the largest (or smallest) 64-bit value when
// the sum does not fit, so that a huge size never wraps into a small one.
int64_t AddSizes(int64_t a, int64_t b);

}  // namespace bm::uploadapi
