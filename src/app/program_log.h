#pragma once
// The program's one log (logs\brindlemoor.log in the data folder once the
// start-up has set its path; lines are dropped until then).

#include "winsys/log.h"

namespace bm::app {

winsys::Log& programLog();

}  // namespace bm::app
