/*
 * Runs a child and cuts its output into lines as it arrives. One KillOnce is shared by the object,
 * the thread that drains standard error and the cancel callback, so whichever goes last frees the
 * child. ReadLine gathers chunks in pending_ and keeps a failure in read_error_, which Wait passes
 * to Finish to decide between waiting and killing.
 */
#include "winsys/line_process.h"

#include <utility>
#include <vector>

#include "winsys/kill_once.h"

namespace bm::winsys {

Result<std::unique_ptr<LineProcess>> LineProcess::Start(const Context& ctx, const Command& cmd,
                                                        size_t max_line) {
  // A context that has already ended starts no child at all.
  if (Error e = ctx.Err()) return e;
  auto started = childproc::Start(cmd);
  if (!started) return started.error();
  return std::unique_ptr<LineProcess>(new LineProcess(ctx, std::move(*started), max_line));
}

LineProcess::LineProcess(const Context& ctx, std::unique_ptr<childproc::Child> child,
                         size_t max_line)
    : ctx_(ctx),
      guard_(std::make_shared<childproc::KillOnce>(std::move(child))),
      max_line_(max_line) {
  // Shared with the cancel callback, which may still run while this goes.
  reg_ = ctx_.OnCancel([guard = guard_] { guard->Cancel(); });
  err_reader_ = std::thread([guard = guard_] {
    std::vector<char> chunk(65536);
    for (;;) {
      auto got = guard->child().ReadErr(chunk);
      if (!got || *got == 0) return;
    }
  });
}

LineProcess::~LineProcess() {
  if (!waited_) {
    // With an error set, Finish kills the child first; without one it would wait for a child that
    // may run on for long.
    if (!read_error_) read_error_ = Error::New("the child's output was not read to its end");
    (void)Wait();  // the outcome is nobody's any more
  }
}

uint32_t LineProcess::Pid() const { return guard_->child().Pid(); }

Result<std::optional<std::string>> LineProcess::ReadLine() {
  // An error is final: each later call returns it again.
  if (read_error_) return read_error_;
  for (;;) {
    size_t lf = pending_.find('\n', scanned_);
    if (lf != std::string::npos) {
      // "ab\r\n" has its line feed at 3 and gives length 2. The test for lf > 0 keeps an empty
      // line from looking before the start.
      size_t length = lf > 0 && pending_[lf - 1] == '\r' ? lf - 1 : lf;
      if (length > max_line_) break;
      std::string line = pending_.substr(0, length);
      pending_.erase(0, lf + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    // The next search starts at the new bytes, so a long line is not searched again with each
    // chunk.
    scanned_ = pending_.size();
    // One more byte may be the carriage return of a Windows line end.
    if (pending_.size() > max_line_ + 1) break;
    if (ended_) {
      if (pending_.empty()) return std::optional<std::string>();
      if (pending_.size() > max_line_) break;
      // The last line may lack a line feed. Emptying pending_ makes the next call report the end.
      return std::optional<std::string>(std::exchange(pending_, {}));
    }
    char chunk[16384];
    auto got = guard_->child().ReadOut(chunk);
    if (!got) {
      read_error_ = got.error();
      return read_error_;
    }
    if (*got == 0)
      ended_ = true;
    else
      pending_.append(chunk, *got);
  }
  read_error_ = Errorf("a line of the output is longer than {} bytes", max_line_);
  return read_error_;
}

RunResult LineProcess::Wait() {
  RunResult r;
  waited_ = true;
  guard_->Finish(ctx_, read_error_, r);
  // Joined only after Finish, since the thread reads until the child's standard error ends.
  if (err_reader_.joinable()) err_reader_.join();
  reg_ = {};
  return r;
}

}  // namespace bm::winsys
