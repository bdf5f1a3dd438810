#include <cstdlib>
#include <string>

#include "winsys/env.h"

namespace bm::winsys {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace bm::winsys
