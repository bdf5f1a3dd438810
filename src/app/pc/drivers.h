#pragma once
// The driver packages added to this PC's Windows, which go onto the stick.

#include <string>
#include <vector>

namespace bm::app {

struct stickDriver {
  std::string dir;    // the package's folder in the driver store
  std::string name;   // the published INF name in lower case without ".inf" ("oem12")
  std::string label;  // "Class: Provider", trimmed
};

// Every added package except printer drivers, sorted by label.
std::vector<stickDriver> stickDrivers();

}  // namespace bm::app
