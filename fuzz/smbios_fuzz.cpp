// The SMBIOS walk, its string lookup and the UUID text on arbitrary firmware
// table bytes: nothing may read outside the buffer, whatever the lengths say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "winsys/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that any read past the end is one past the allocation.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  std::string_view raw(buf.get(), size);

  bm::winsys::SysInfo info = bm::winsys::ParseSMBIOS(raw);
  if (!info.UUID.empty() && info.UUID.size() != 36) std::abort();
  info.Hardware();

  if (size > 0) bm::winsys::smbiosString(raw.substr(1), static_cast<uint8_t>(raw[0]));
  return 0;
}
