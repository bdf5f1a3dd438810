#include <fstream>

#include "app/desktop.h"
#include "winsys/sim.h"

namespace bm::app {

void openBrowser(const std::string& url) {
  // The simulated PC's shell only writes down what it was asked to open.
  auto root = winsys::sim::Root();
  if (root.empty()) return;
  std::ofstream(root / "shell.log", std::ios::app) << url << '\n';
}

}  // namespace bm::app
