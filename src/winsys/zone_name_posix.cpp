#include "winsys/zone_name.h"

#include <ctime>
#include <string>

namespace bm::winsys {

std::string ZoneName(const Time& t) {
  std::time_t at = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  if (!localtime_r(&at, &local) || !local.tm_zone) return "UTC";
  return local.tm_zone;
}

}  // namespace bm::winsys
