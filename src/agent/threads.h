#pragma once
// The agent's short-lived background threads (backup jobs, upgrades): each
// runs one function; finished ones are joined when the next one starts, the
// rest when the group goes, so that none outlives its owner.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bm::agent {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { Wait(); }

  // Runs fn on a new thread.
  void Go(std::function<void()> fn);
  // Waits for every thread started so far.
  void Wait();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // fn has returned; joining is immediate
  };
  std::mutex mu_;
  std::list<std::shared_ptr<Worker>> workers_;
};

}  // namespace bm::agent
