#pragma once
// What the status line says: a pure function of the agent's snapshot and the
// stick job's record, so that the window and the Linux console show the same
// thing and tests need no window.

#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "uploadapi/device.h"

namespace bm::app {

struct Status {
  std::string text;
  bool busy = false;          // the marquee runs
  bool page_enabled = false;  // the page button may be pressed

  bool operator==(const Status&) const = default;
};

// The first rule that fits: the start error, the connection, the stick job,
// then the look at this PC. view is ignored when there is no agent.
Status statusOf(bool has_agent, const std::string& start_error, const agent::AgentView& view,
                const std::optional<uploadapi::USBWrite>& stick);

// statusOf for this process: the agent and start error of ui(), the agent's
// snapshot and the stick job. A page address in the snapshot is kept in ui().
Status current();

// The controls a status is shown on (the window's, or the console's line).
class StatusControls {
 public:
  virtual ~StatusControls() = default;
  virtual void setStatusText(const std::string& text) = 0;
  // Shows or hides the progress bar with its marquee on or off.
  virtual void setBusy(bool busy) = 0;
  virtual void enablePage(bool enabled) = 0;
  virtual void openPage(const std::string& url) = 0;
};

// What the controls show now; empty text means nothing has been shown yet.
struct Shown {
  std::string text;
  bool busy = false;
  bool page_enabled = false;
};

// Shows now on the controls, changing only what differs from last, and opens
// the PC's page the first time ui() knows it; then remembers now in last.
void applyStatus(const Status& now, Shown& last, StatusControls& controls);

// Whether the window may close: at once unless a stick is being written,
// else only when confirm (the question to the user) says yes.
bool closeAllowed(const std::optional<uploadapi::USBWrite>& stick,
                  const std::function<bool()>& confirm);

}  // namespace bm::app
