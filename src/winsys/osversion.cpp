/*
 * Builds the readable Windows name, correcting the registry's product name by build number.
 */
#include "winsys/osversion.h"

#include <fmt/format.h>

#include "base/text.h"

namespace bm::winsys {

namespace {
constexpr std::string_view kWindows10 = "Windows 10";
}  // namespace

std::string Win11Name(std::string_view name, uint32_t build) {
  if (build < kFirstWindows11Build || !name.starts_with(kWindows10)) return std::string(name);
  return "Windows 11" + std::string(name.substr(kWindows10.size()));
}

std::string OSVersion::String() const {
  // Only the ends are trimmed: an empty DisplayVersion leaves two blanks before the bracket.
  return std::string(TrimSpace(fmt::format("{} {} (build {}.{})", Win11Name(ProductName, Build),
                                           DisplayVersion, Build, UBR)));
}

}  // namespace bm::winsys
