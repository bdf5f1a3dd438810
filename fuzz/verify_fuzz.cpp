// Verifying untrusted image files: the input is the file. Whatever it holds,
// verification must end with a result or an error, write only within the
// format's limits, and never report more bytes read than the input has.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mrby/mrby.h"
#include "testing/image_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::mrby::testimage::MemReader in(std::string(reinterpret_cast<const char*>(data), size));
  bm::mrby::testimage::LimitWriter target;
  bool opened = false;
  bm::mrby::VerifyOptions options;
  options.Open = [&](std::string_view) -> bm::Result<bm::io::WriterAt*> {
    if (opened) std::abort();
    opened = true;
    return &target;
  };
  options.KeepManifest = true;
  auto r =
      bm::mrby::VerifyStreamTo(bm::Context::Background(), in, static_cast<int64_t>(size), options);
  if (r &&
      (r->FileSize != static_cast<int64_t>(size) || r->FormatVersion < 1 || r->FormatVersion > 2))
    std::abort();
  return 0;
}
