// Reading website records and the stick's target record from untrusted JSON.
// The first byte picks the record; the rest is the text. Whatever reads must
// write back to text that reads again to the same record.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "uploadapi/device.h"
#include "uploadapi/stick.h"
#include "uploadapi/tasks.h"

namespace {

template <class R>
void roundTrip(std::string_view text) {
  auto first = bm::json::Parse<R>(text);
  if (!first) return;
  const std::string written = bm::json::Encode(*first);
  auto second = bm::json::Parse<R>(written);
  if (!second || bm::json::Encode(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace bm::uploadapi;
  switch (data[0] % 8) {
    case 0: roundTrip<PollResponse>(text); break;
    case 1: roundTrip<RegisterResponse>(text); break;
    case 2: roundTrip<BMStickPlan>(text); break;
    case 3: roundTrip<BMTarget>(text); break;
    case 4: roundTrip<BMFacts>(text); break;
    case 5: roundTrip<PollRequest>(text); break;
    case 6: roundTrip<MissingResponse>(text); break;
    default: roundTrip<ScanResponse>(text); break;
  }
  return 0;
}
