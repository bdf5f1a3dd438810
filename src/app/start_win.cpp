#include "app/start.h"

namespace bm::app {

Website website() { return builtWebsite(); }

}  // namespace bm::app
