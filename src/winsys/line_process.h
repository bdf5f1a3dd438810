#pragma once
// A child process whose standard output is read line by line as it comes,
// for tools that report their progress while they work. Its standard error
// is read and dropped, so that the child never blocks on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "winsys/process.h"

namespace bm::winsys {

namespace childproc {
class KillOnce;
}

class LineProcess {
 public:
  // Starts cmd; when ctx ends the child is killed, which ends the reading.
  static Result<std::unique_ptr<LineProcess>> Start(const Context& ctx, const Command& cmd,
                                                    size_t max_line);
  // A child still running is killed and waited for.
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  uint32_t Pid() const;

  // The next line without its line end (a line feed, or a carriage return
  // and a line feed); none at the end of the output. A
  // line longer than max_line, or a failed read, ends the reading with an
  // error, and Wait then kills the child and reports that error.
  Result<std::optional<std::string>> ReadLine();

  // Waits for the child's exit, with the error and exit code worded as Run's
  // (out and err stay empty). Once only.
  RunResult Wait();

 private:
  LineProcess(const Context& ctx, std::unique_ptr<childproc::Child> child, size_t max_line);

  Context ctx_;
  std::shared_ptr<childproc::KillOnce> guard_;
  Context::Registration reg_;
  std::thread err_reader_;
  size_t max_line_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool ended_ = false;
  Error read_error_;
  bool waited_ = false;
};

// Lets a downloaded program file be started (its execute bit where the
// platform has one).
Error MakeRunnable(std::string_view path);

}  // namespace bm::winsys
