#include "windisk/volume_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "testing/fake_clock.h"

namespace bm::windisk {
namespace {

// A volume whose lock takes at a given attempt (never, when 0), and which
// notes each request in order: L for a lock, D for the dismount.
class FakeVolume : public OpenVolume {
 public:
  explicit FakeVolume(int locks_at) : locks_at_(locks_at) {}
  Error Lock() override {
    calls += 'L';
    const int attempt = static_cast<int>(calls.size());  // only locks come before the dismount
    if (locks_at_ != 0 && attempt >= locks_at_) return {};
    return Error::New("Access is denied.");
  }
  Error Dismount() override {
    calls += 'D';
    return dismount_error;
  }

  std::string calls;
  Error dismount_error;

 private:
  int locks_at_;
};

constexpr std::string_view kName = "\\\\?\\Volume{5b1e0a77-0000-4000-8000-000000000001}";

TEST(WindiskVolumeLocks, ALockIsRetriedBeforeTheDismountWithoutIt) {
  using std::chrono::nanoseconds;
  const nanoseconds pause = kLockPause;
  struct Case {
    int locks_at;
    std::string calls;
    std::vector<nanoseconds> sleeps;
    std::string said;
  } cases[] = {
      {1, "LD", {}, ""},
      {3, "LLLD", {pause, pause}, ""},
      {kLockAttempts, "LLLLLD", {pause, pause, pause, pause}, ""},
      {0,
       "LLLLLD",
       {pause, pause, pause, pause},
       std::string(kName) +
           " could not be locked, so it was dismounted while in use: Access is denied."},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    FakeVolume volume(c.locks_at);
    auto said = TakeVolume(Context::Background(), kName, volume, clock);
    ASSERT_TRUE(said) << said.error().text();
    EXPECT_EQ(*said, c.said) << c.locks_at;
    EXPECT_EQ(volume.calls, c.calls) << c.locks_at;
    EXPECT_EQ(clock.Sleeps(), c.sleeps) << c.locks_at;
  }
}

TEST(WindiskVolumeLocks, AFailedDismountOrAnEndedContextStopsIt) {
  testing::FakeClock clock;
  FakeVolume stays(1);
  stays.dismount_error = Error::New("The media is write protected.");
  auto failed = TakeVolume(Context::Background(), kName, stays, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "dismount " + std::string(kName) + ": The media is write protected.");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  FakeVolume busy(0);
  auto ended = TakeVolume(ctx, kName, busy, clock);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(Canceled)) << ended.error().text();
  EXPECT_EQ(busy.calls, "L");  // not dismounted while nobody waits for it
}

}  // namespace
}  // namespace bm::windisk
