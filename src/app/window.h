#pragma once
// The windowed program: the status window on Windows; the Linux build, which
// has no window, shows the same status line in the terminal instead.

#include <memory>

#include "app/oldfiles/pages.h"

namespace bm::app {

// Sets the log, secures the data folder, shows the status (with start() in
// the normal mode) until the window is closed (Linux: until SIGINT or
// SIGTERM), then stops the agent. Returns the process's exit code.
int runWindow(std::shared_ptr<oldFiles> old);

}  // namespace bm::app
