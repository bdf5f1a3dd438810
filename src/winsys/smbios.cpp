#include "winsys/smbios.h"

#include <algorithm>

#include "base/endian.h"
#include "base/guid.h"
#include "base/text.h"
#include "goldsrc/hardware.h"

namespace bm::winsys {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kSystemInformation = 1;
constexpr size_t kMinSystemLength = 25;  // through the UUID, SMBIOS 2.1 and later

uint8_t byteAt(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// The UUID at bytes 8..23 of the structure, stored in the Windows GUID layout
// (the SMBIOS 2.6 encoding). All-zero and all-FF mean "not set".
std::string uuidText(std::string_view u) {
  bool zeros = std::all_of(u.begin(), u.end(), [](char c) { return c == '\0'; });
  bool ones = std::all_of(u.begin(), u.end(), [](char c) { return c == '\xff'; });
  if (zeros || ones) return {};
  Guid g;
  std::copy(u.begin(), u.end(), g.begin());
  return GuidText(g);
}

SysInfo systemInfo(std::string_view formatted, std::string_view strings) {
  SysInfo s;
  s.Manufacturer = smbiosString(strings, byteAt(formatted, 4));
  s.Product = smbiosString(strings, byteAt(formatted, 5));
  s.Serial = smbiosString(strings, byteAt(formatted, 7));
  s.UUID = uuidText(formatted.substr(8, 16));
  return s;
}

}  // namespace

std::string SysInfo::Hardware() const { return goldsrc::Hardware(Manufacturer, Product); }

SysInfo ParseSMBIOS(std::string_view raw) {
  if (raw.size() < kHeaderSize) return {};
  uint64_t end = std::min<uint64_t>(uint64_t{le::Load<uint32_t>(raw, 4)} + kHeaderSize, raw.size());
  std::string_view table = raw.substr(kHeaderSize, end - kHeaderSize);

  size_t at = 0;
  while (table.size() - at >= 4) {
    uint8_t type = byteAt(table, at);
    size_t length = byteAt(table, at + 1);
    if (length < 4 || length > table.size() - at) return {};
    // The string set runs to the first double zero, or to the table's last
    // byte when the double zero is missing.
    size_t start = at + length;
    size_t last = start;
    while (last + 1 < table.size() && !(table[last] == '\0' && table[last + 1] == '\0')) last++;
    if (type == kSystemInformation && length >= kMinSystemLength) {
      std::string_view strings = start < table.size() ? table.substr(start, last + 1 - start) : "";
      return systemInfo(table.substr(at, length), strings);
    }
    at = last + 2;
    if (at > table.size()) break;
  }
  return {};
}

std::string smbiosString(std::string_view strings, uint8_t number) {
  if (number == 0) return {};
  for (uint8_t n = 1;; n++) {
    size_t zero = strings.find('\0');
    if (n == number) return std::string(TrimSpace(strings.substr(0, zero)));
    if (zero == std::string_view::npos) return {};
    strings.remove_prefix(zero + 1);
  }
}

}  // namespace bm::winsys
