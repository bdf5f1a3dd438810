// Self-upgrade: which offers are taken, the download, and the failures.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/openssl_ptr.h"
#include "base/text.h"
#include "testing/agent_testbed.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using testing::kPollPath;

// The maker's side: a fresh Ed25519 key that signs manifests.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  // The raw form of an Ed25519 public key is 32 bytes; cfg.ReleaseKey takes it like this.
  std::vector<uint8_t> Public() const {
    std::vector<uint8_t> out(32);
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n);
    return out;
  }
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, ossl::Freer<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t n = sizeof sig;
    // No digest is named because Ed25519 does its own hashing, and OpenSSL signs with it only in
    // one call over the whole message. The signature is 64 bytes.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return base64::Encode(std::string_view(reinterpret_cast<const char*>(sig), n));
  }

 private:
  ossl::KeyPtr key_;
};

// Not a runnable program: the tests only need its 18 bytes to match the size and checksum in the
// offer.
const std::string kRelease = "MZ the new program";

class UpgradeTest : public AgentTest {
 protected:
  UpgradeTest() {
    cfg.Version = "1.0.0";
    cfg.Arch = "amd64";
    cfg.ReleaseKey = signer.Public();
    cfg.UpdateDir = (dir / "updates").string();
    // Runs on the agent's background thread, hence the mutex around applied. Each entry joins the
    // version and the file's content, so one comparison shows that the right bytes arrived. An
    // empty applyError means success.
    cfg.ApplyUpgrade = [this](const std::string& file, const std::string& version) {
      std::lock_guard lock(mu);
      applied.push_back(version + " " + testing::ReadFile(file));
      EXPECT_EQ(file, (dir / "updates" / ("Marrowby-" + version + ".exe")).string());
      return applyError;
    };
    site->ServeFile("/files/1.1.0", kRelease);
    WriteState(R"({"initialDone":true})");
  }

  // An offer that passes the signature check. The signature is made last, because Message() is
  // built from the fields set before it; a test that changes a signed field afterwards gets an
  // invalid offer.
  uploadapi::UpgradeOffer Offer(std::string version = "1.1.0", std::string arch = "amd64") {
    uploadapi::UpgradeOffer o;
    o.Version = std::move(version);
    o.Arch = std::move(arch);
    o.SHA256 = crypto::Hex(crypto::Sha256::Of(kRelease));
    o.Size = static_cast<int64_t>(kRelease.size());
    o.Published = Time::FromCivil(2026, 12, 1, 0, 0, 0);
    o.URL = "/files/" + o.Version;
    o.Signature = signer.Sign(o.Message());
    return o;
  }

  // Answers the first poll with the offer (and the command "upgrade" when
  // forced) and waits until the loop has dealt with it.
  void Offered(const uploadapi::UpgradeOffer& offer, bool forced = false) {
    uploadapi::PollResponse r;
    r.Upgrade = offer;
    if (forced) r.Command = uploadapi::Command{"c-1", "upgrade", ""};
    site->Queue("POST", kPollPath, {200, json::Encode(r)});
    Start();
    if (!forced) {
      ASSERT_TRUE(PassPollGap());
    }
    ASSERT_TRUE(WaitForPolls(2));
  }

  // A copy taken under the mutex, since the agent's thread may still be adding to the list.
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu);
    return applied;
  }

  Signer signer;
  std::mutex mu;
  std::vector<std::string> applied;
  Error applyError;
};

// Each case saves a failure dated some hours before the clock's present and then offers 1.1.0. At
// 23h the 24h wait still holds unless forced, at 25h it is over, and a failure of 1.0.5 does not
// hold back 1.1.0 at all.
TEST_F(UpgradeTest, AFailedVersionWaitsADayUnlessForced) {
  struct Case {
    const char* failed;
    std::chrono::hours ago;
    bool forced, tried;
  } cases[] = {
      {"1.1.0", 23h, false, false},
      {"1.1.0", 23h, true, true},
      {"1.1.0", 25h, false, true},
      {"1.0.5", 1h, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}h forced={}", c.failed, c.ago.count(), c.forced));
    FreshSite();
    // The fixture's constructor set this file up on the first site only, so a new site needs it
    // again.
    site->ServeFile("/files/1.1.0", kRelease);
    LogLines lines;
    cfg.Logf = lines.Hook();
    // Declared after lines and so destroyed before it: the agent's log hook points into lines.
    StopAtEnd stop{this};
    applied.clear();
    WriteState(fmt::format(R"({{"initialDone":true,"failedUpgrade":{{"version":"{}","at":"{}",)"
                           R"("reason":"the installer would not start"}}}})",
                           c.failed, clock.Now().Add(-c.ago).RFC3339()));
    Offered(Offer(), c.forced);
    if (c.tried) {
      // The download runs on its own thread and may end after the second poll, so its result has
      // to be waited for.
      ASSERT_TRUE(Eventually([&] { return !Applied().empty(); }));
      EXPECT_EQ(Applied(), std::vector<std::string>{"1.1.0 " + kRelease});
      EXPECT_EQ(lines.Count("upgrading to 1.1.0"), 1u);
      // upgrading_ is set before the download starts, so the second poll already reports the
      // version.
      EXPECT_EQ(Polls()[1].Status.Updating, "1.1.0");
    } else {
      // "upgrad" matches both the "upgrading to" and the "upgrade to ... failed" lines, so zero
      // means that the offer was neither started nor recorded as failed.
      EXPECT_EQ(lines.Count("upgrad"), 0u);
      EXPECT_TRUE(Applied().empty());
      EXPECT_EQ(Polls()[1].Status.Updating, "");
    }
  }
}

TEST_F(UpgradeTest, OffersThatAreNotForThisProgram) {
  struct Case {
    uploadapi::UpgradeOffer offer;
    bool hook;
    const char* want_log;  // empty: silently ignored
  } cases[] = {
      {Offer("1.1.0", "arm64"), true, ""},
      {Offer("1.0.0"), true, ""},
      {Offer("0.9.9"), true, ""},
      {Offer(), false, ""},
      {[&] {
         auto o = Offer();
         o.Size++;
         return o;
       }(),
       true, "upgrade to 1.1.0 failed: the release signature is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.Version + " " + c.offer.Arch + " " + c.want_log);
    FreshSite();
    LogLines lines;
    cfg.Logf = lines.Hook();
    auto hook = cfg.ApplyUpgrade;
    if (!c.hook) cfg.ApplyUpgrade = nullptr;
    StopAtEnd stop{this};
    std::filesystem::remove(StatePath());
    WriteState(R"({"initialDone":true})");
    const Time offered = clock.Now();
    Offered(c.offer);
    Stop();
    cfg.ApplyUpgrade = hook;
    EXPECT_TRUE(Applied().empty());
    auto failed = ReadState().FailedUpgrade;
    if (*c.want_log) {
      EXPECT_EQ(lines.Count(c.want_log), 1u);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->Version, "1.1.0");
      EXPECT_EQ(failed->Reason, "the release signature is not valid");
      EXPECT_EQ(failed->At, offered);
    } else {
      EXPECT_EQ(lines.Count("upgrad"), 0u);
      EXPECT_FALSE(failed);
    }
  }
}

TEST_F(UpgradeTest, TheInstallerHasTenMinutes) {
  cfg.Backup = [](const Context&, Job&) { return Result<int64_t>(0); };
  uploadapi::PollResponse r;
  r.Upgrade = Offer();
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  uploadapi::PollResponse full;
  full.Command = uploadapi::Command{"c-2", "full", ""};
  site->Queue("POST", kPollPath, {200, json::Encode(full)});
  Start();
  ASSERT_TRUE(clock.WaitForSleep(10min));
  // The pause after the offer, which brought no command, is the installer's
  // first second.
  ASSERT_TRUE(PassPollGap());
  ASSERT_TRUE(
      log.WaitFor("cannot start backup: Marrowby is updating to 1.1.0; try again in a minute"));
  EXPECT_EQ(Applied(), std::vector<std::string>{"1.1.0 " + kRelease});

  clock.Advance(10min - 2s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent->Status().Device.Updating, "1.1.0");
  clock.Advance(1s);
  ASSERT_TRUE(log.WaitFor("upgrade to 1.1.0 failed: the installer did not restart the service"));
  uploadapi::DeviceStatus s = agent->Status().Device;
  EXPECT_EQ(s.Updating, "");
  EXPECT_EQ(s.UpdateError, "Update to 1.1.0 failed: the installer did not restart the service");
  auto failed = ReadState().FailedUpgrade;
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->At, clock.Now());
}

// Four failures on the way to the installer: a file one byte too long, a 404 answer, an error from
// ApplyUpgrade, and an update folder that cannot be made. Each must show up in the poll status,
// the log and the saved state.
TEST_F(UpgradeTest, FailuresAreRecordedAndShownAtOnce) {
  struct Case {
    std::function<void()> setup;
    std::string reason;  // its beginning
  } cases[] = {
      {[this] { site->ServeFile("/files/1.1.0", kRelease + "!"); },
       "the downloaded file does not match the signed release"},
      {[this] {
         site->Queue("GET", "/files/1.1.0", {404, R"({"error":"no such release"})"});
       },
       "downloading the release: no such release"},
      {[this] { applyError = Error::New("the installer would not start"); },
       "the installer would not start"},
      {[this] { dir.Write("updates", "a file, not a folder"); },
       "mkdir " + (dir / "updates").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    FreshSite();
    site->ServeFile("/files/1.1.0", kRelease);
    LogLines lines;
    cfg.Logf = lines.Hook();
    StopAtEnd stop{this};
    std::filesystem::remove_all(dir / "updates");
    std::filesystem::remove(StatePath());
    WriteState(R"({"initialDone":true})");
    applyError = Error();
    // Runs after everything is reset, so that each case spoils just one thing and inherits nothing
    // from the case before.
    c.setup();
    Offered(Offer());
    // The failure ends the poll in flight, so the website learns of it at once.
    ASSERT_TRUE(Eventually([&] { return !Polls().back().Status.UpdateError.empty(); }));
    auto s = Polls().back().Status;
    EXPECT_EQ(s.Updating, "");
    // Found at position 0 means that the text starts with the reason; whatever follows is shown if
    // the check fails.
    EXPECT_EQ(s.UpdateError.find("Update to 1.1.0 failed: " + c.reason), 0u) << s.UpdateError;
    ASSERT_TRUE(lines.WaitFor("upgrade to 1.1.0 failed: " + c.reason));
    Stop();
    auto failed = ReadState().FailedUpgrade;
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Reason.find(c.reason), 0u) << failed->Reason;
    // In the last case "updates" is a file and there is nothing to list. In the others, a file
    // left under a different extension, such as a partial download, fails the test.
    if (std::filesystem::is_directory(dir / "updates")) {
      for (const auto& e : std::filesystem::directory_iterator(dir / "updates"))
        EXPECT_EQ(e.path().extension(), ".exe") << e.path();
    }
  }
}

// The address of an offer is not signed, so it must not be able to fetch the
// file from another host, even one that serves the signed release.
TEST_F(UpgradeTest, AnOfferCannotSendTheDownloadElsewhere) {
  auto elsewhere = testing::FakeSite::HTTP();
  ASSERT_NE(elsewhere, nullptr);
  elsewhere->ServeFile("/files/1.1.0", kRelease);
  uploadapi::UpgradeOffer offer = Offer();
  // Put straight behind a website address, this text would turn the real host into the user part
  // before the "@", and the request would go to the other site's port.
  offer.URL = fmt::format("@127.0.0.1:{}/files/1.1.0", elsewhere->Port());
  Offered(offer);
  // The signature still holds, so the offer passes Verify and it is the download that refuses the
  // path.
  const std::string reason = "downloading the release: invalid website path " + Quote(offer.URL) +
                             ": it must begin with a single \"/\" and hold no \"@\" or backslash";
  ASSERT_TRUE(log.WaitFor("upgrade to 1.1.0 failed: " + reason));
  Stop();
  // The other site saw no request at all, so the path was refused before connecting.
  EXPECT_TRUE(elsewhere->Requests().empty());
  EXPECT_TRUE(Applied().empty());
  auto failed = ReadState().FailedUpgrade;
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, reason);
}

}  // namespace
}  // namespace bm::agent
