#include "app/start.h"

#include "base/win/windows.h"

namespace bm::app {

void failCriticalErrorsQuietly() {
  // Process-wide: the agent's threads probe every drive letter too. The
  // modes already set (by a parent) are kept.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
}

Website website() { return builtWebsite(); }
std::string releaseKey() { return builtReleaseKey(); }

}  // namespace bm::app
