#pragma once
// The guard shared by a child's runner and its cancel callback (internal to
// winsys).

#include <memory>
#include <mutex>

#include "winsys/process.h"

namespace bm::winsys::childproc {

// The child is killed at most once and never after it has been reaped, so
// that a reused process id is never hit.
class KillOnce {
 public:
  explicit KillOnce(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  Child& child() { return *child_; }

  // The context ended: the child goes, and the run reports the context's error.
  void Cancel() {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    child_->Kill();
    cancelled_ = true;
  }
  // The output cannot be read any more: the child must not outlive the run.
  void Kill() {
    std::lock_guard lock(mu_);
    if (!reaped_) child_->Kill();
  }
  // No kill after this; whether the context's end killed the child.
  bool Reaping() {
    std::lock_guard lock(mu_);
    reaped_ = true;
    return cancelled_;
  }
  // Waits for the child's exit after its output was read (read_error: the
  // reading failed, so the child is killed first), reaps it and words the
  // outcome into r's error and exit code as Run does.
  void Finish(const Context& ctx, const Error& read_error, RunResult& r);

 private:
  std::mutex mu_;
  std::unique_ptr<Child> child_;
  bool reaped_ = false;
  bool cancelled_ = false;
};

}  // namespace bm::winsys::childproc
