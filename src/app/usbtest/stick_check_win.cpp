// The stick test's host on Windows: the console of the test's dialogue.

#include "base/win/handle.h"
#include "base/win/windows.h"

#include <memory>
#include <optional>
#include <string>

#include "app/usbtest/stick_check_internal.h"

namespace bm::app {

namespace {

// The console's own input or output; an empty handle when there is none.
HANDLE openConsoleFile(const wchar_t* name, DWORD access) {
  return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// One line typed into the console, without its line end; none when CONIN$
// does not open.
std::optional<std::string> consoleLine() {
  win::Handle in(openConsoleFile(L"CONIN$", GENERIC_READ | GENERIC_WRITE));
  if (!in.get()) return std::nullopt;
  std::string line;
  char c;
  DWORD got = 0;
  while (ReadFile(in.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

UsbTestHost consoleHost() {
  // A console of the parent process's, or one of our own: the program is
  // built as a window program and starts without one.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  SetConsoleOutputCP(CP_UTF8);
  auto out = std::make_shared<win::Handle>(openConsoleFile(L"CONOUT$", GENERIC_WRITE));
  HANDLE stream = out->get() ? out->get() : GetStdHandle(STD_OUTPUT_HANDLE);
  UsbTestHost host;
  host.console = [out, stream](std::string_view text) {
    DWORD written = 0;
    // A console that takes nothing leaves the report file as the record.
    (void)WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  };
  host.readLine = consoleLine;
  return host;
}

}  // namespace bm::app
