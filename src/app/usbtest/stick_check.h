#pragma once
// The USB stick test console command: how fast a stick reads and writes, and
// whether it is linked at USB 2 or USB 3 speed, printed to a console window
// and saved as a text report.

#include <string>
#include <vector>

namespace bm::app {

// The command with the words after "usbtest"; the process exit code (0 or 1).
int usbTest(const std::vector<std::string>& words);

}  // namespace bm::app
