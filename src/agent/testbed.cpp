/*
 * A test bed that runs an agent on its own thread against a local fake website, with a clock that
 * moves only when a test advances it. The agent's threads block in the clock's Sleep and append to
 * the captured log, while the test waits for those events, moves the time or queues replies, and
 * then reads back the polls and the saved state. Clock and log each guard their data with one
 * mutex and wake waiters through one condition variable. Start builds the agent from cfg, so a
 * test fills in cfg first.
 */
#include "agent/testbed.h"

#include <algorithm>

#include "base/json.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {
// Real time, not the manual clock's: how long a waiting test holds out before its wait returns
// false.
constexpr auto kPatience = 10s;
}

ManualClock::ManualClock() : now_(Time::FromCivil(2026, 12, 17, 4, 33, 17)) {}

Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Error ManualClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (Error err = ctx.Err()) return err;
  // Taking the mutex before notifying keeps a cancellation from falling between the waiter's check
  // of ctx and its going to sleep, where the wake-up would be lost. reg is declared before lock
  // and so destroyed after the mutex is released.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  asked_.push_back(d);
  // Lives on this stack while sleepers_ points to it, so it must be erased before returning.
  Sleeper s{now_.Add(d), d};
  sleepers_.push_back(&s);
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= s.until || ctx.Done(); });
  std::erase(sleepers_, &s);
  cv_.notify_all();
  // A sleep whose time has come succeeds even if ctx was cancelled as well.
  return now_ >= s.until ? Error() : ctx.Err();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  cv_.notify_all();
}

bool ManualClock::WaitForSleep(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] {
    // A sleeper whose time has come may not have removed itself yet. After a 10s sleep and
    // Advance(10s), the second test skips it, so the wait is for a new 10s sleep.
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return s->length == d && now_ < s->until; });
  });
}

std::vector<std::chrono::nanoseconds> ManualClock::Pending() {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::nanoseconds> out;
  for (const Sleeper* s : sleepers_)
    if (now_ < s->until) out.push_back(s->length);
  return out;
}

// The whole history, finished sleeps included; a sleep whose context was already cancelled on
// entry is not in it.
std::vector<std::chrono::nanoseconds> ManualClock::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

// The hook keeps a pointer to this object, which must outlive whatever logs through it.
std::function<void(const std::string&)> LogLines::Hook() {
  return [this](const std::string& line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  };
}

std::vector<std::string> LogLines::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t LogLines::Count(std::string_view part) {
  std::lock_guard lock(mu_);
  return std::count_if(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

bool LogLines::WaitFor(std::string_view part, size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
             return l.find(part) != std::string::npos;
           })) >= n;
  });
}

bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

AgentTest::AgentTest() : site(testing::FakeSite::HTTP()) {
  auto client = cloud::Client::New(site->URL(), {});
  if (client) cfg.Client = *client;
  cfg.StatePath = StatePath();
  cfg.Logf = log.Hook();
  cfg.Clock = &clock;
  // Held polls keep the loop from spinning; the agent's wakes and the
  // tests' releases end them.
  site->SetPollHold(30s);
}

AgentTest::~AgentTest() { Stop(); }

void AgentTest::WriteState(std::string_view json) { dir.Write("state.json", json); }

State AgentTest::ReadState() {
  auto st = LoadState(StatePath());
  EXPECT_TRUE(st) << st.error().text();
  return st.value_or(State{});
}

void AgentTest::Start() {
  auto a = Agent::New(cfg);
  ASSERT_TRUE(a) << a.error().text();
  agent = std::move(*a);
  Context ctx;
  std::tie(ctx, stop_) = WithCancel(Context::Background());
  runner_ = std::thread([this, ctx] { (void)agent->Run(ctx); });
}

// The thread uses agent, so it is cancelled and joined before agent is destroyed. A second call
// does nothing.
void AgentTest::Stop() {
  if (runner_.joinable()) {
    stop_();
    runner_.join();
  }
  agent.reset();
}

std::vector<uploadapi::PollRequest> AgentTest::Polls() {
  std::vector<uploadapi::PollRequest> out;
  for (const auto& r : site->Requests(testing::kPollPath)) {
    auto req = json::Parse<uploadapi::PollRequest>(r.body);
    EXPECT_TRUE(req) << r.body;
    out.push_back(req.value_or(uploadapi::PollRequest{}));
  }
  return out;
}

void AgentTest::ReplyNext(const uploadapi::PollResponse& reply) {
  // Queued before held polls are released, so that the agent's next poll cannot come too early for
  // it.
  site->Queue("POST", testing::kPollPath, testing::Reply{200, json::Encode(reply)});
  site->ReleasePolls();
}

bool AgentTest::WaitForPolls(size_t n) { return site->WaitForRequests(testing::kPollPath, n); }

}  // namespace bm::agent
