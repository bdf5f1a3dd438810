/*
 * Asks the C library for the local zone's offset at an instant; failure gives 0.
 */
#include <time.h>

#include "base/time.h"

namespace bm {

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace bm
