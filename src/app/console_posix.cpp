// The Linux build's window: the status window's work in the terminal. The
// normal mode prints the status line whenever it changes; the old-files mode
// prints its pages and takes its buttons as typed lines: Enter alone presses
// the primary button, "close" the secondary one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "app/desktop.h"
#include "app/paths.h"
#include "app/program_log.h"
#include "app/start.h"
#include "app/status.h"
#include "app/ui.h"
#include "app/window.h"
#include "base/text.h"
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

// The old-files pages as lines: each text as it changes, and the buttons.
class OldConsole : public OldControls {
 public:
  void setText(OldText which, const std::string& text) override {
    switch (which) {
      case OldText::Title: fmt::print("\n{}\n", text); break;
      case OldText::Body:
      case OldText::Note: fmt::print("{}\n", text); break;
      case OldText::Primary: primary_ = text; break;
      case OldText::Secondary: secondary_ = text; break;
    }
    std::fflush(stdout);
  }
  void showPrimary(bool shown, bool enabled) override {
    const std::string buttons =
        (shown && enabled ? "Enter: " + primary_ + ", " : std::string()) + "close: " + secondary_;
    if (buttons != buttons_) fmt::print("[{}]\n", buttons);
    std::fflush(stdout);
    buttons_ = buttons;
  }
  void setBusy(bool) override {}

 private:
  std::string primary_, secondary_, buttons_;
};

// A line typed on standard input, waiting up to timeout_ms; none yet when it
// is still being typed or nothing came, and eof set once the input has ended.
// A stop signal sets stopped.
struct Input {
  std::string pending;
  bool eof = false, stopped = false;

  std::optional<std::string> next(int timeout_ms) {
    if (auto line = take()) return line;
    pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    const int ready = poll(fds, eof ? 1 : 2, timeout_ms);
    if (ready < 0 && errno != EINTR) stopped = true;
    if (ready <= 0) return std::nullopt;
    if (fds[0].revents) {
      stopped = true;
      return std::nullopt;
    }
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      return std::nullopt;
    }
    pending.append(buf, static_cast<size_t>(n));
    return take();
  }

 private:
  std::optional<std::string> take() {
    const size_t end = pending.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line(TrimSpace(std::string_view(pending).substr(0, end)));
    pending.erase(0, end + 1);
    return line;
  }
};

// The old-files pages until closed: by "close" (on page 1 only after "yes" to
// the question), by the end of the input, or by a stop signal.
void runOldFiles(oldFiles& old) {
  OldConsole controls;
  OldShown shown;
  Input input;
  for (;;) {
    refreshOld(old, shown, controls);
    std::optional<std::string> line = input.next(500);
    if (input.stopped || input.eof) {
      // No one is left to answer the question: the opening stops.
      (void)old.closeIf([] { return true; });
      return;
    }
    if (!line) continue;
    if (line->empty()) {
      old.primary();
      continue;
    }
    if (!EqualFold(*line, "close")) {
      fmt::print("Press Enter for the first button, or type close.\n");
      continue;
    }
    const bool closed = old.closeIf([&input] {
      fmt::print("Stop opening your old files? (yes/no) ");
      std::fflush(stdout);
      for (;;) {
        std::optional<std::string> answer = input.next(500);
        if (answer) return EqualFold(*answer, "yes");
        if (input.stopped || input.eof) return true;
      }
    });
    if (closed) return;
  }
}

// The normal mode: the agent, and its status line until a stop signal.
void runStatus() {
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
}

}  // namespace

int runWindow(std::shared_ptr<oldFiles> old) {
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

  if (old)
    runOldFiles(*old);
  else
    runStatus();
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  return 0;
}

}  // namespace bm::app
