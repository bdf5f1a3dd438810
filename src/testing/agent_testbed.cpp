#include "testing/agent_testbed.h"

#include <algorithm>

#include "base/json.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {
constexpr auto kPatience = 10s;
}

// The hook keeps a pointer to this object, which has to outlive every copy of it.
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

// The caller holds mu_. A line that holds part twice counts once.
size_t LogLines::countLocked(std::string_view part) const {
  return std::count_if(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::vector<std::string> LogLines::Containing(std::string_view part) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

size_t LogLines::Count(std::string_view part) {
  std::lock_guard lock(mu_);
  return countLocked(part);
}

bool LogLines::WaitFor(std::string_view part, size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return countLocked(part) >= n; });
}

bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    // The deadline is looked at only after cond has failed, so cond runs at least once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

AgentTest::AgentTest() {
  FreshSite();
  cfg.StatePath = StatePath();
  cfg.Logf = log.Hook();
  cfg.Clock = &clock;
}

void AgentTest::FreshSite() {
  site = testing::FakeSite::HTTP();
  // Held polls keep the loop from spinning; the agent's wakes and the
  // tests' releases end them.
  site->SetPollHold(30s);
  auto client = cloud::Client::New(site->URL(), {});
  if (client) cfg.Client = *client;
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

void AgentTest::Stop() {
  // Only Start makes the thread, so Stop does nothing to it before a start or on a second call.
  if (runner_.joinable()) {
    stop_();
    runner_.join();
  }
  // Run uses the agent, so it may go only once the thread has been joined.
  agent.reset();
}

std::vector<uploadapi::PollRequest> AgentTest::Polls() {
  std::vector<uploadapi::PollRequest> out;
  for (const auto& r : site->Requests(testing::kPollPath)) {
    auto req = json::Parse<uploadapi::PollRequest>(r.body);
    EXPECT_TRUE(req) << r.body;
    // A body that does not parse still takes its place, so the indexes match the site's requests.
    out.push_back(req.value_or(uploadapi::PollRequest{}));
  }
  return out;
}

void AgentTest::ReplyNext(const uploadapi::PollResponse& reply) {
  // Queued before the release, because the released agent may poll again at once and must find the
  // reply waiting.
  site->Queue("POST", testing::kPollPath, testing::Reply{200, json::Encode(reply)});
  site->ReleasePolls();
}

bool AgentTest::WaitForPolls(size_t n) { return site->WaitForRequests(testing::kPollPath, n); }

bool AgentTest::PassPollGap() {
  if (!clock.WaitForSleep(1s)) return false;
  clock.Advance(1s);
  return true;
}

}  // namespace bm::agent
