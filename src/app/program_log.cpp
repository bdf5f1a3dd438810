/*
 * Creates the log on the first call and hands out that same object afterwards.
 */
#include "app/program_log.h"

namespace bm::app {

winsys::Log& programLog() {
  static winsys::Log log;
  return log;
}

}  // namespace bm::app
