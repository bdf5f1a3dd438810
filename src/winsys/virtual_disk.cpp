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

Error PlainFolderVerdict(std::string_view dir, FolderState after, const Error& refused) {
  if (after.encrypted)
    return Errorf("{} is encrypted, and Windows cannot open a virtual disk kept there", dir);
  if (!after.compressed) return {};  // a refusal of a file system without compression is no harm
  if (refused) return Wrapf(refused, "Windows would not stop compressing {}: {}", dir, refused);
  return Errorf("{} stays compressed, and Windows cannot open a virtual disk kept there", dir);
}

}  // namespace bm::winsys
