#include "app/start.h"
#include "winsys/sim/sim.h"

namespace bm::app {

namespace {

Result<winsys::sim::Machine> machine() {
  return winsys::sim::Read<winsys::sim::Machine>("machine.json");
}

}  // namespace

void failCriticalErrorsQuietly() {}

Website website() {
  // Tests and the demo point the simulated PC at their own website.
  if (auto m = machine(); m && !m->Website.Base.empty()) return {m->Website.Base, m->Website.Pin};
  return builtWebsite();
}

std::string releaseKey() {
  // Their website's releases are signed with their own key.
  if (auto m = machine(); m && !m->Website.ReleaseKey.empty()) return m->Website.ReleaseKey;
  return builtReleaseKey();
}

}  // namespace bm::app
