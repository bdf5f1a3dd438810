// Placeholder until the stick job lands.
#include "app/stick_job.h"

namespace bm::app {

std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>> usbStatus() {
  return {};
}
Error startStick(const std::string&) { return Error::New("writing sticks is not built yet"); }
void stopStick() {}
std::optional<uploadapi::USBWrite> stickState() { return std::nullopt; }
void setStick(const std::function<void(uploadapi::USBWrite&)>&) {}
void setProgress(int64_t) {}
void clearSamples() {}
void setStickClock(Clock*) {}

}  // namespace bm::app
