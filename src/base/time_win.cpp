#include "base/time.h"
#include "base/win/windows.h"

namespace bm {

int32_t LocalOffsetAt(int64_t unix_seconds) {
  // FILETIME counts 100 ns ticks from 1601; convert the instant, then let
  // Windows apply the current zone's rules for that date. (The dynamic-zone
  // variant of the call is missing from Wine, where the tests run.)
  ULONGLONG ticks = (static_cast<ULONGLONG>(unix_seconds) + 11644473600ULL) * 10000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return 0;
  FILETIME lft;
  if (!SystemTimeToFileTime(&local, &lft)) return 0;
  ULONGLONG lticks = (static_cast<ULONGLONG>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
  return static_cast<int32_t>((static_cast<long long>(lticks) - static_cast<long long>(ticks)) /
                              10000000LL);
}

}  // namespace bm
