#include "uploadapi/stick_need.h"

#include <limits>

namespace bm::uploadapi {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kDefaultDownload = 8000000000;

}  // namespace

int64_t AddSizes(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only two values of one sign overflow, toward that sign.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t BMBackupNeed(int64_t used) {
  if (used <= 0) return 0;
  return AddSizes(AddSizes(used, used / 20), kGiB);
}

int64_t BMStickNeed(int64_t download_size, bool with_backup, int64_t used) {
  int64_t need = AddSizes(download_size > 0 ? download_size : kDefaultDownload, kGiB);
  return with_backup ? AddSizes(need, BMBackupNeed(used)) : need;
}

}  // namespace bm::uploadapi
