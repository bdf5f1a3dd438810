// Reading driver INF files of any encoding and any shape: nothing may crash,
// read out of bounds or grow without bound. Files are taken as they are only
// behind a UTF-8 byte-order mark; every other reading gives UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inventory/decode.h"
#include "inventory/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bm::inventory::INFSummary s = bm::inventory::ParseINF(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) return 0;
  for (const auto* field : {&s.Class, &s.Provider, &s.Date, &s.Version, &s.Device})
    if (!bm::inventory::isUTF8(*field)) std::abort();
  return 0;
}
