#pragma once
#include <string>
#include <string_view>

namespace bm::winsys {

// The value of an environment variable, or empty when it is not set.
std::string Getenv(std::string_view name);

}  // namespace bm::winsys
