// The stick test's host in the Linux build: the terminal, and the simulated
// PC's folders.

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "app/start.h"
#include "app/usbtest/stick_check_internal.h"
#include "base/winpath.h"
#include "windisk/windisk.h"
#include "winsys/sim.h"

namespace bm::app {

namespace {

// As GetTempPathW looks: TMP, TEMP, USERPROFILE, and else the Windows folder,
// so that the test file always lands in a folder of the PC.
std::string tempFolderOf(const winsys::sim::Machine& machine) {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    auto value = machine.Env.find(name);
    if (value != machine.Env.end() && !value->second.empty()) return value->second;
  }
  auto drive = machine.Env.find("SystemDrive");
  return (drive != machine.Env.end() ? drive->second : std::string("C:")) + "\\Windows";
}

}  // namespace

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
  if (auto machine = winsys::sim::Read<winsys::sim::Machine>("machine.json"))
    host.tempFolder = tempFolderOf(*machine);
  host.stickTest = stickTestSwitch();
  host.clock = &SystemClock();
  host.zone = [](const Time& t) {
    std::time_t at = static_cast<std::time_t>(t.Unix());
    std::tm local{};
    if (!localtime_r(&at, &local) || !local.tm_zone) return std::string("UTC");
    return std::string(local.tm_zone);
  };
  return host;
}

}  // namespace bm::app
