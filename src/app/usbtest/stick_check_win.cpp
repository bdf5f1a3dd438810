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

// The console's output code page UTF-8 while the object lives, and then
// again what it was: the console may be that of the command prompt the test
// was started from, which goes on after it.
class Utf8Output {
 public:
  Utf8Output() : before_(GetConsoleOutputCP()) {
    // No console (0): nothing to set or give back.
    if (before_ != 0 && !SetConsoleOutputCP(CP_UTF8)) before_ = 0;
  }
  ~Utf8Output() {
    // Nothing more can be done if the console refuses: its text stays readable.
    if (before_ != 0 && before_ != CP_UTF8) (void)SetConsoleOutputCP(before_);
  }
  Utf8Output(const Utf8Output&) = delete;
  Utf8Output& operator=(const Utf8Output&) = delete;

 private:
  UINT before_;
};

}  // namespace

UsbTestHost consoleHost() {
  // A console of the parent process's, or one of our own: the program is
  // built as a window program and starts without one.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  // The host's copies hold it: the code page returns when the last one goes,
  // however the test ended.
  auto utf8 = std::make_shared<Utf8Output>();
  auto out = std::make_shared<win::Handle>(openConsoleFile(L"CONOUT$", GENERIC_WRITE));
  HANDLE stream = out->get() ? out->get() : GetStdHandle(STD_OUTPUT_HANDLE);
  UsbTestHost host;
  host.console = [utf8, out, stream](std::string_view text) {
    DWORD written = 0;
    // A console that takes nothing leaves the report file as the record.
    (void)WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  };
  host.readLine = consoleLine;
  return host;
}

}  // namespace bm::app
