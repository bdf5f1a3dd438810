// The stick test's host in the Linux build: the terminal.

#include <cstdio>
#include <iostream>
#include <string>

#include "app/start.h"
#include "app/usbtest/stick_check_internal.h"
#include "base/winpath.h"
#include "windisk/windisk.h"
#include "winsys/folders.h"
#include "winsys/zone_name.h"

namespace bm::app {

// The Linux build's console is the terminal: standard output, and standard
// input for CONIN$; its folders are the simulated PC's.
UsbTestHost usbTestHost() {
  UsbTestHost host;
  host.console = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  host.readLine = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  if (auto program = windisk::DefaultSystem().ProgramPath())
    host.programFolder = winpath::Join(*program, "..");
  host.tempFolder = winsys::TempFolder();
  host.stickTest = stickTestSwitch();
  host.clock = &SystemClock();
  host.zone = winsys::ZoneName;
  return host;
}

}  // namespace bm::app
