#pragma once
// What the windowed program asks of the desktop: the browser, message boxes,
// and whether the process runs with administrator rights.

#include <string>

namespace bm::app {

// Opens a web address in the user's default browser; nothing is checked.
void openBrowser(const std::string& url);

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
