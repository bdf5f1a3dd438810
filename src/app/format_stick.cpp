// Placeholder until formatting lands.
#include "app/format_stick.h"

namespace bm::app {

Result<StickVolumes> formatStick(const Context&, const std::string&, int64_t, bool) {
  return Error::New("formatting sticks is not built yet");
}

}  // namespace bm::app
