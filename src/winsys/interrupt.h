#pragma once
// Ctrl-C (and a request to terminate) cancels the running command's context,
// so that it stops between two pieces of work and removes its unfinished
// files. A second Ctrl-C ends the process at once.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace bm::winsys {

class CancelOnInterrupt {
 public:
  // cancel ends the command's context; it runs on a thread of this object,
  // never inside the signal handler.
  explicit CancelOnInterrupt(CancelFunc cancel);
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

  // Whether a signal came.
  bool Interrupted() const;

 private:
  void watch();

  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace bm::winsys
