#include "app/drivers.h"

namespace bm::app {

// The simulated PC keeps Windows where a standard installation does.
std::string windowsFolder() { return "C:\\Windows"; }

}  // namespace bm::app
