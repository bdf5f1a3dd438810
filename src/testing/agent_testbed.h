#pragma once
// What the agent's tests share: a log that can be waited on, and an agent
// running against the fake website on a clock that the test moves by hand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/clock.h"
#include "testing/fake_clock.h"
#include "testing/fake_site.h"
#include "testing/temp_dir.h"

namespace bm::agent {

using testing::ManualClock;

// Lines logged by an agent, in order.
class LogLines {
 public:
  std::function<void(const std::string&)> Hook();
  std::vector<std::string> Lines();
  // Waits (up to 10 seconds) until a line holding part has been logged n
  // times; false when it was not.
  bool WaitFor(std::string_view part, size_t n = 1);
  size_t Count(std::string_view part);
  // The lines holding part, in order.
  std::vector<std::string> Containing(std::string_view part);

 private:
  size_t countLocked(std::string_view part) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An agent against a fake website, with its state in a temporary folder.
// Configure cfg (and the site), then Start; the agent stops when the test
// ends.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest();
  ~AgentTest() override;

  std::string StatePath() const { return (dir / "state.json").string(); }
  // A new fake website (polls held) with the agent's client pointed at it,
  // for each case of a table.
  void FreshSite();
  // Writes the state file before the start.
  void WriteState(std::string_view json);
  State ReadState();

  // New and Run on a thread of its own.
  void Start();
  // Cancels Run and waits for it; then the agent goes.
  void Stop();
  // Stops the agent when it goes: declared after the test's own variables
  // that the hooks use, it stops the agent before they go, even when an
  // assertion ends the test early.
  struct StopAtEnd {
    AgentTest* test;
    ~StopAtEnd() { test->Stop(); }
  };

  // The polls the site has seen, decoded.
  std::vector<uploadapi::PollRequest> Polls();
  // Makes reply the answer to the next poll: queued for it, while the poll
  // held now is released with the site's usual answer.
  void ReplyNext(const uploadapi::PollResponse& reply);
  // Waits until the site has seen n polls.
  bool WaitForPolls(size_t n);
  // A poll that brought no command is followed by the next one only a second
  // after it began; the site answers at once on the test's clock, so this
  // waits for that pause and moves the clock past it.
  bool PassPollGap();

  testing::TempDir dir;
  std::unique_ptr<testing::FakeSite> site;
  ManualClock clock;
  testing::FakeClock fakeClock;  // for tests that want time to fly
  LogLines log;
  Config cfg;
  std::unique_ptr<Agent> agent;

 private:
  std::thread runner_;
  CancelFunc stop_;
};

// Waits (up to 10 seconds) until cond holds.
bool Eventually(const std::function<bool()>& cond);

}  // namespace bm::agent
