#include "winsys/zone_name.h"

#include "base/win/windows.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace bm::winsys {

std::string ZoneName(const Time& t) {
  TIME_ZONE_INFORMATION info{};
  DWORD which = GetTimeZoneInformation(&info);
  if (which == TIME_ZONE_ID_INVALID) return "UTC";
  std::wstring name = which == TIME_ZONE_ID_DAYLIGHT ? info.DaylightName : info.StandardName;
  std::string caps;
  for (wchar_t c : name)
    if (c >= L'A' && c <= L'Z') caps += static_cast<char>(c);
  if (caps.empty())
    return fmt::format("{:+03}{:02}", t.Offset() / 3600, std::abs(t.Offset()) / 60 % 60);
  return caps;
}

}  // namespace bm::winsys
