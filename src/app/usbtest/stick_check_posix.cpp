// The stick test's host in the Linux build: the terminal.

#include <cstdio>
#include <iostream>
#include <string>

#include "app/usbtest/stick_check_internal.h"

namespace bm::app {

// The Linux build's console is the terminal: standard output, and standard
// input for CONIN$.
UsbTestHost consoleHost() {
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
  return host;
}

}  // namespace bm::app
