#pragma once
// What the windowed program asks of the desktop: the browser, message boxes,
// and whether the process runs with administrator rights.

#include <string>
#include <string_view>

namespace bm::app {

// An address the browser may be asked to open: https://, a host, and nothing
// but printable ASCII other than the double quote (no blank, no control
// character). The website gives the PC's page; anything else it could send
// there (a program's path, a share, a script address, a quote that ends the
// shell's parameter) is not for the shell to open.
bool browsableAddress(std::string_view url);

// Opens a web address in the user's default browser, when browsableAddress;
// anything else is logged (logNotOpened) and not opened.
void openBrowser(const std::string& url);
void logNotOpened(const std::string& url);

// Opens a folder of this PC in Explorer (the program's own paths only).
void openInExplorer(const std::string& path);

// The platform's part of both: asks the shell to open target with
// explorer.exe, target quoted as one parameter; nothing is checked.
void shellOpen(const std::string& target);

// Message box flags and answers of the system.
inline constexpr unsigned kBoxError = 0x10;        // OK, error icon
inline constexpr unsigned kBoxExclamation = 0x30;  // OK, exclamation icon
inline constexpr unsigned kBoxYesNoWarning = 0x34;
inline constexpr int kAnswerYes = 6;

// Shows a message box owned by owner (a window handle, or nullptr) and
// returns the button pressed. The Linux build prints it and answers No to
// a question, OK otherwise.
int messageBox(void* owner, const std::string& text, const std::string& title, unsigned flags);

// The process token is elevated (the Linux build: machine.json `elevated`).
bool processElevated();

}  // namespace bm::app
