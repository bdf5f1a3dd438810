/*
 * On this platform a run uses the build's own website and key.
 */
#include "app/start.h"

namespace bm::app {

Website website() { return builtWebsite(); }
std::string releaseKey() { return builtReleaseKey(); }

}  // namespace bm::app
