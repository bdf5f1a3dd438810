#pragma once
// The machine's identity from its SMBIOS System Information structure.

#include <cstdint>
#include <string>
#include <string_view>

namespace bm::winsys {

// Each field is empty when the firmware does not tell it.
struct SysInfo {
  std::string UUID;  // 36 upper-case characters
  std::string Serial;
  std::string Manufacturer;
  std::string Product;

  // The readable hardware name made of Manufacturer and Product.
  std::string Hardware() const;

  friend bool operator==(const SysInfo&, const SysInfo&) = default;
};

// The identity in raw SMBIOS data as Windows hands it out for the 'RSMB'
// firmware table: an 8-byte header (calling method, major and minor version,
// DMI revision, table length as 32-bit little-endian) and then the structure
// table. Data that is short, malformed or holds no System Information
// structure of at least 25 bytes gives an empty identity.
SysInfo ParseSMBIOS(std::string_view raw);

// The identity of this machine, read afresh from its firmware; empty when
// the firmware table is missing or unreadable.
SysInfo SMBIOSSystem();

// String number `number` of a structure's string set, trimmed; empty for
// number 0 or a number past the last string.
std::string smbiosString(std::string_view strings, uint8_t number);

}  // namespace bm::winsys
