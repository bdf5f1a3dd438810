#pragma once
// Driver packages in the Windows driver store.

#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::winsys {

// The full path of the INF inside the driver store of the package that
// Windows published as name ("oem12.inf"; letter case does not matter).
Result<std::string> DriverStoreINF(std::string_view name);

}  // namespace bm::winsys
