#pragma once
// Release versions: three dot-separated numbers of 1 to 5 decimal digits.

#include <string_view>

namespace bm::release {

bool ValidVersion(std::string_view version);
// a is a higher version than b; false when either is not a valid version.
bool Newer(std::string_view a, std::string_view b);

}  // namespace bm::release
