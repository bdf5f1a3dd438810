// Placeholder until the stick writer lands.
#include "app/stick_writer.h"

namespace bm::app {

std::pair<uploadapi::BMWritten, Error> writeStick(const Context&, const std::string&, bool) {
  return {{}, Error::New("writing sticks is not built yet")};
}

}  // namespace bm::app
