#include "winsys/write_back.h"

#include <algorithm>

namespace bm::winsys {

std::optional<Stretch> Stretches::FinishedBelow(int64_t end) {
  if (end - done_ < length_) return std::nullopt;
  Stretch s{done_, end};
  done_ = end;
  return s;
}

WriteBehind::WriteBehind(File& file) : file_(file), thread_([this] { loop(); }) {}

void WriteBehind::Add(Stretch s) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (due_) s = {std::min(due_->From, s.From), std::max(due_->To, s.To)};
    due_ = s;
  }
  cv_.notify_one();
}

void WriteBehind::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    due_.reset();
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::loop() {
  for (;;) {
    Stretch s;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || due_; });
      if (stop_) return;
      s = *due_;
      due_.reset();
    }
    // Only speed is lost: the Sync after the last write reports the device's errors.
    if (Error e = file_.WriteBack(s.From, s.To - s.From)) return;
  }
}

}  // namespace bm::winsys
