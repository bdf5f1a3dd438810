#include "uploadapi/stick_need.h"

#include <limits>

namespace bm::uploadapi {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kDefaultDownload = 8000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Sums that do not fit are held at the largest size, which no stick has.
int64_t Add(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

int64_t BMBackupNeed(int64_t used) {
  if (used <= 0) return 0;
  return Add(Add(used, used / 20), kGiB);
}

int64_t BMStickNeed(int64_t download_size, bool with_backup, int64_t used) {
  int64_t need = Add(download_size > 0 ? download_size : kDefaultDownload, kGiB);
  return with_backup ? Add(need, BMBackupNeed(used)) : need;
}

}  // namespace bm::uploadapi
