// Placeholder until the Windows copy lands.
#include "app/copy_iso.h"

namespace bm::app {

Result<std::string> copyISOChecked(const Context&, const std::string&, const std::string&) {
  return Error::New("copying the Windows download is not built yet");
}
Error copyISO(const Context&, const std::string&, const std::string&) {
  return Error::New("copying Windows is not built yet");
}

}  // namespace bm::app
