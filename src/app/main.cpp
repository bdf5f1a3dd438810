#include <string>
#include <vector>

#include "app/commands.h"
#include "app/desktop.h"
#include "app/oldfiles/pages.h"
#include "app/start.h"
#include "app/window.h"
#include "winsys/args.h"

int main(int argc, char** argv) {
  using namespace bm::app;
  failCriticalErrorsQuietly();
  std::vector<std::string> args = bm::winsys::programArgs(argc, argv);
  // The stick-test build is that one console tool, whatever the words.
  if (!stickTestSwitch().empty()) return programCommands().usbTest(args);
  // The stick's commands talk to the console of the scripts that run them.
  if (!args.empty() && normalizeCommand(args[0]).starts_with("pe-")) bm::winsys::useParentConsole();
  if (auto code = runCommand(args, programCommands())) return *code;

  auto old = oldFilesHere();
  if (!processElevated()) {
    messageBox(nullptr,
               old ? "Opening your old files needs administrator rights: open it again and press "
                     "Yes."
                   : "Brindlemoor needs administrator rights to read this PC's drivers and write "
                     "the USB stick.",
               "Brindlemoor", kBoxExclamation);
    return 0;
  }
  return runWindow(std::move(old));
}
