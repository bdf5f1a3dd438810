#include "winsys/interrupt.h"

#include <chrono>
#include <csignal>

namespace bm::winsys {

namespace {

// A signal handler may only set a lock-free flag; the watcher thread turns it
// into a cancellation.
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onSignal(int sig) {
  signalled.store(true);
  std::signal(sig, SIG_DFL);  // the next one ends the process
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

}  // namespace

CancelOnInterrupt::CancelOnInterrupt(CancelFunc cancel) : cancel_(std::move(cancel)) {
  for (int sig : kSignals) std::signal(sig, onSignal);
  watcher_ = std::thread([this] { watch(); });
}

CancelOnInterrupt::~CancelOnInterrupt() {
  for (int sig : kSignals) std::signal(sig, SIG_DFL);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  watcher_.join();
}

bool CancelOnInterrupt::Interrupted() const { return signalled.load(); }

void CancelOnInterrupt::watch() {
  using namespace std::chrono_literals;
  {
    std::unique_lock lock(mu_);
    while (!signalled.load()) {
      if (stop_) return;
      cv_.wait_for(lock, 50ms);
    }
  }
  cancel_();
}

}  // namespace bm::winsys
