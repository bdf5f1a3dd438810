#include "app/status.h"

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/stick/stick_job.h"
#include "app/ui.h"
#include "base/text.h"

namespace bm::app {

namespace {

std::string writingText(const uploadapi::USBWrite& stick) {
  std::string text;
  if (stick.State == "backup") {
    text = "Making a backup of this PC on the stick";
    // Without byte counts the step says how far the backup has come.
    if (stick.Total == 0 && !stick.Step.empty()) text += " (" + stick.Step + ")";
  } else if (stick.State == "checking") {
    text = "Checking the backup";
  } else {
    text = "Writing the USB stick";
  }
  // Total is 0 while no size is known, which would divide by zero. Whole-number division cuts off:
  // 199 of 200 shows 99%, not 100%.
  if (stick.Total >= 1) text += fmt::format(" ({}%)", stick.Done * 100 / stick.Total);
  return text + ". Don't unplug it. This is the longest part.";
}

// An error as the status line shows it: on one line, each run of white
// space and line breaks of a tool's output one blank (the log keeps it whole).
std::string oneLine(std::string_view error) {
  std::string line;
  bool blank = false;
  for (char c : TrimSpace(error)) {
    if (IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

}  // namespace

Status statusOf(bool has_agent, const std::string& start_error, const agent::AgentView& view,
                const std::optional<uploadapi::USBWrite>& stick) {
  if (!has_agent) return {"Brindlemoor could not start: " + oneLine(start_error), false, false};
  if (!view.Registered) {
    if (!view.LastError.empty())
      return {"Can't reach the website yet: " + oneLine(view.LastError), true, false};
    return {"Connecting to the website\u2026", true, false};
  }
  if (stick) {
    if (stick->Running()) return {writingText(*stick), true, true};
    if (stick->State == "failed")
      return {"The USB stick was not written: " + oneLine(stick->Error), false, true};
    if (stick->State == "done")
      return {"The USB stick is ready. Follow the last step on your PC's page.", false, true};
  }
  if (view.Gathered.empty() && view.GatherError.empty())
    return {"Looking at this PC\u2026", true, true};
  if (!view.GatherError.empty())
    return {"Could not read this PC: " + oneLine(view.GatherError), false, true};
  return {"Your PC's page is open in your browser. Follow the steps there.", false, true};
}

Status current() {
  auto running = ui().runningAgent();
  if (!running) return statusOf(false, ui().startError(), {}, std::nullopt);
  // The snapshot and the stick record take their own locks; the window lock
  // is not held meanwhile.
  agent::AgentView view = running->Status();
  Status s = statusOf(true, std::string(), view, stickState());
  if (view.PageURL.empty()) return s;
  if (browsableAddress(view.PageURL)) {
    ui().setPageAddress(view.PageURL);
  } else {
    // The website's page address leads elsewhere: the button stays off for it.
    if (ui().refusePageAddress(view.PageURL)) logNotOpened(view.PageURL);
    s.page_enabled = false;
  }
  return s;
}

void applyStatus(const Status& now, Shown& last, StatusControls& controls) {
  if (now.text != last.text) controls.setStatusText(now.text);
  // An empty last.text marks the first call, when the controls may not yet match the defaults in
  // last.
  if (now.busy != last.busy || last.text.empty()) controls.setBusy(now.busy);
  controls.enablePage(now.page_enabled);
  if (ui().markBrowserOpened()) controls.openPage(ui().pageAddress());
  last = {now.text, now.busy, now.page_enabled};
}

bool closeAllowed(const std::optional<uploadapi::USBWrite>& stick,
                  const std::function<bool()>& confirm) {
  // confirm runs only while a stick is being written, so no needless question appears.
  return !(stick && stick->Running()) || confirm();
}

}  // namespace bm::app
