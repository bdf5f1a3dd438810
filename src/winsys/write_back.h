#pragma once
// Writing a file back to its device while it is still being written, so that
// the flush at its end waits only for the last stretch instead of all of it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "winsys/file.h"

namespace bm::winsys {

// What is written back at a time: large enough for few system calls, small
// enough that little waits for the flush at the end.
inline constexpr int64_t kWriteBackStretch = int64_t{32} << 20;

// A range of file offsets, [From, To).
struct Stretch {
  int64_t From = 0;
  int64_t To = 0;
  bool operator==(const Stretch&) const = default;
};

// Cuts a file that is finished from its start up to a growing offset into
// stretches of at least a given length, each handed out once.
class Stretches {
 public:
  explicit Stretches(int64_t length) : length_(length) {}
  // The file is finished below end: the stretch due now, from the end of the
  // last one handed out, once it is long enough. An end below an earlier one
  // changes nothing.
  std::optional<Stretch> FinishedBelow(int64_t end);

 private:
  int64_t length_;
  int64_t done_ = 0;
};

// A thread that writes back the stretches it is given, one system call at a
// time, while the caller goes on writing. Stretches given while one is being
// written back are joined into one. A failed write-back only costs speed, as
// the final Sync reports what the device says: the thread then stops trying.
class WriteBehind {
 public:
  // file must outlive the thread: Stop, or the destructor, before closing it.
  explicit WriteBehind(File& file);
  ~WriteBehind() { Stop(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Never waits for the device.
  void Add(Stretch s);
  // The file is finished from its start up to end, which only grows: the
  // stretch due from that, once it is kWriteBackStretch long, is added.
  // Called by the file's one writer.
  void FinishedBelow(int64_t end) {
    if (auto due = finished_.FinishedBelow(end)) Add(*due);
  }
  // Lets the stretches not yet started go (a Sync follows, or the file is
  // given up), waits for the one under way and ends the thread. Idempotent.
  void Stop();

 private:
  void loop();

  File& file_;
  Stretches finished_{kWriteBackStretch};  // the writer's own, not the thread's
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Stretch> due_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace bm::winsys
