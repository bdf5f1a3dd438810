// The Linux build's normal mode: the status window's work without a window.
// The status line goes to the terminal whenever it changes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "app/desktop.h"
#include "app/paths.h"
#include "app/program_log.h"
#include "app/start.h"
#include "app/status.h"
#include "app/ui.h"
#include "app/window.h"
#include "winsys/log.h"
#include "winsys/secure_dir.h"

namespace bm::app {

namespace {

// Written by the signal handler, read by the loop: a stop wakes the loop at once.
int stop_pipe[2] = {-1, -1};

void onStopSignal(int) {
  char byte = 1;
  // Nothing can be done about a full pipe; one byte in it is enough.
  (void)!write(stop_pipe[1], &byte, 1);
}

class ConsoleLine : public StatusControls {
 public:
  void setStatusText(const std::string& text) override {
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }
  void setBusy(bool) override {}
  void enablePage(bool) override {}
  void openPage(const std::string& url) override { openBrowser(url); }
};

}  // namespace

int runWindow(std::shared_ptr<oldFiles>) {
  programLog().SetPath(winsys::LogPath(dataDir()));
  if (Error err = winsys::SecureDir(dataDir())) {
    messageBox(nullptr, "Brindlemoor could not create " + dataDir() + ":\n\n" + err.text(),
               "Brindlemoor", kBoxError);
    return 1;
  }

  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fmt::print(stderr, "brindlemoor: no pipe for the stop signal\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  start();
  ConsoleLine line;
  Shown shown;
  for (;;) {
    applyStatus(current(), shown, line);
    pollfd wake{stop_pipe[0], POLLIN, 0};
    int ready = poll(&wake, 1, 500);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }

  if (auto stop = ui().takeStop()) stop();
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  return 0;
}

}  // namespace bm::app
