#include <fstream>

#include "app/desktop.h"
#include "winsys/sim/sim.h"

namespace bm::app {

void shellOpen(const std::string& target) {
  // The simulated PC's shell only writes down what it was asked to open.
  auto root = winsys::sim::Root();
  if (root.empty()) return;
  std::ofstream(root / "shell.log", std::ios::app) << target << '\n';
}

}  // namespace bm::app
