#pragma once
// The running Windows: its registry product name and version and the kernel's
// version numbers.

#include <cstdint>
#include <string>
#include <string_view>

namespace bm::winsys {

struct OSVersion {
  std::string ProductName;     // "Windows 10 Pro", also on Windows 11
  std::string EditionID;       // "Professional"
  std::string DisplayVersion;  // "23H2"
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
  uint64_t UBR = 0;  // update build revision

  // "Windows 11 Pro 23H2 (build 22631.4460)".
  std::string String() const;
};

// The running Windows, read afresh; missing parts stay empty or 0.
OSVersion ReadOSVersion();

// The first build of Windows 11.
inline constexpr uint32_t kFirstWindows11Build = 22000;

// The product name with a leading "Windows 10" made "Windows 11" from build
// 22000 on, since Windows 11 still calls itself Windows 10 in the registry.
std::string Win11Name(std::string_view name, uint32_t build);

}  // namespace bm::winsys
