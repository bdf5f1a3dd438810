#include "winsys/virtual_disk.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace bm::winsys {

Result<int> PhysicalDriveNumber(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\.\\PhysicalDrive";
  std::string_view digits = path;
  if (digits.starts_with(kPrefix)) digits.remove_prefix(kPrefix.size());
  const bool number = digits.size() != path.size() && !digits.empty() && digits.size() <= 9 &&
                      std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return Errorf("unexpected disk {}", Quote(path));
  return std::stoi(std::string(digits));
}

}  // namespace bm::winsys
