// The stick-test build switch, alone in its file: the stick-test program
// compiles this file again with its own build settings, and that copy stands
// in for the library's. Anything else defined here would be defined twice
// there.

#include "app/build_settings.h"
#include "app/start.h"

namespace bm::app {

std::string stickTestSwitch() { return BM_BUILT_STICK_TEST; }

}  // namespace bm::app
