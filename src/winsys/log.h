#pragma once
// The program's log: one text file, a line per message, kept to two
// generations of about 5 MiB each. Logging is best effort and never fails
// toward the caller.

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace bm::winsys {

// logs\brindlemoor.log in the data folder.
std::string LogPath(std::string_view dataDir);

class Log {
 public:
  explicit Log(Clock& clock = SystemClock()) : clock_(clock) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The file to write; while it is empty, lines are dropped.
  void SetPath(std::string path);
  std::string Path() const;

  // Writes "2006-01-02 15:04:05.000 message" and CR LF, the message made
  // one line.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    std::string message;
    try {
      message = fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception&) {
      return;  // out of memory: the line is lost
    }
    Print(message);
  }

  // The same for a message formatted already.
  void Print(std::string_view message);

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::string path_;
};

}  // namespace bm::winsys
