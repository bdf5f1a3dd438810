// pe-report over real HTTPS on loopback: the fake website with the test
// certificates, the fake wpeutil.exe in the simulated PC (or, under Wine, in
// the system folder), and fake time for the pauses between rounds.

#include "pe/report.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/openssl_ptr.h"
#include "base/text.h"
#include "testing/fake_clock.h"
#include "testing/fake_site.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "testing/trusted_root.h"
#include "winsys/process.h"

namespace bm::pe {
namespace {

namespace fs = std::filesystem;
using bm::cloud::http::TrustedTestRoot;
using bm::testing::FakeClock;
using bm::testing::FakeSite;
using bm::testing::Recorded;
using bm::testing::Reply;
using std::chrono::seconds;

constexpr std::string_view kPath = "/r/stick-7f3a";

fs::path certPath(std::string_view name) { return fs::path(BM_BINARY_DIR) / "test-certs" / name; }
std::string certFile(std::string_view name) { return bm::testing::ReadFile(certPath(name)); }

// A simulated PC with the fake wpeutil.exe, the website on https://localhost
// with the test certificates, the address file naming it, and fake time.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_.InstallTool("wpeutil", "wpeutil.exe");
    StartSite(true);
    // Unless a test says otherwise the second client trusts the test root.
    setup_.clock = &clock_;
    setup_.second_roots = certFile("root.pem");
  }

  // The first client trusts what the system trusts: with this, the test root.
  void TrustTestRootInSystem() {
    root_.emplace(certPath("root.pem"));
    if (!root_->Problem().empty()) GTEST_SKIP() << root_->Problem();
    StartSite(false);
  }

  // The site sends the root itself only while the system does not trust it:
  // Wine's chain engine refuses a root that is sent whether or not the user's
  // store holds it, and lets a chain pass that stops below every root.
  void StartSite(bool send_root) {
    site_.reset();
    std::string chain = certFile("localhost.chain.pem");
    if (send_root) chain += certFile("root.pem");
    site_ = FakeSite::HTTPS({chain, certFile("localhost.key")});
    ASSERT_TRUE(site_);
    // The website takes every report unless a test says otherwise.
    site_->On("POST", kPath, [](const Recorded&) { return Reply{.status = 200}; });
    address_ = fmt::format("https://localhost:{}{}", site_->Port(), kPath);
    address_file_ = dir_.Write("report-url.txt", " \r\n" + address_ + "\r\n");
  }

  int Report(std::chrono::nanoseconds retry, const std::string& stage = "setup",
             const std::string& disk = "") {
    return peReport(Context::Background(), address_file_.string(), stage, retry, disk, setup_);
  }

  std::vector<Recorded> Posts() const { return site_->Requests(kPath); }
  std::string WpeutilLog() const {
    fs::path log = pc_.root() / "wpeutil.log";
    return fs::exists(log) ? bm::testing::ReadFile(log) : "";
  }

  bm::testing::SimPC pc_;
  bm::testing::TempDir dir_;
  std::optional<TrustedTestRoot> root_;
  std::unique_ptr<FakeSite> site_;
  std::string address_;
  fs::path address_file_;
  FakeClock clock_;
  ReportSetup setup_;
};

TEST_F(ReportTest, NoTimeSendsNothingAfterStartingTheNetwork) {
  TrustTestRootInSystem();
  for (std::chrono::nanoseconds retry :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-seconds(5))}) {
    EXPECT_EQ(Report(retry), 1);
  }
  EXPECT_EQ(WpeutilLog(), "wpeutil.exe InitializeNetwork\nwpeutil.exe InitializeNetwork\n");
  EXPECT_TRUE(site_->Requests().empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(ReportTest, UnreadableAddressFileEndsBeforeTheNetwork) {
  TrustTestRootInSystem();
  address_file_ = dir_ / "no-such-file.txt";
  EXPECT_EQ(Report(seconds(30)), 1);
  EXPECT_EQ(WpeutilLog(), "");
  EXPECT_TRUE(site_->Requests().empty());
}

// The first answer decides, whatever its status: the second client is not
// tried and nothing is retried.
TEST_F(ReportTest, FirstAnswerDecides) {
  TrustTestRootInSystem();
  struct Case {
    int status;
    int exit;
  };
  for (Case c : {Case{200, 0}, Case{204, 0}, Case{299, 0}, Case{302, 1}, Case{404, 1}, Case{500, 1},
                 Case{503, 1}}) {
    SCOPED_TRACE(c.status);
    const size_t before = Posts().size();
    site_->Queue("POST", kPath, Reply{.status = c.status, .body = "answer"});
    EXPECT_EQ(Report(seconds(60)), c.exit);
    EXPECT_EQ(Posts().size(), before + 1);
  }
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// Without a disk text the form holds the stage alone; with one, disk comes
// first. Values are escaped as a form's are.
TEST_F(ReportTest, PostsTheForm) {
  TrustTestRootInSystem();
  EXPECT_EQ(Report(seconds(10), "copy-windows"), 0);
  EXPECT_EQ(Report(seconds(10), "set up & restart", "Samsung SSD 980 (S/N=7%!)"), 0);
  std::vector<Recorded> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  for (const Recorded& r : posts) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(posts[0].body, "stage=copy-windows");
  EXPECT_EQ(posts[1].body, "disk=Samsung+SSD+980+%28S%2FN%3D7%25%21%29&stage=set+up+%26+restart");
}

TEST(ReportForm, EscapesEachValue) {
  struct Case {
    std::string stage, disk, form;
  };
  for (const Case& c : std::vector<Case>{
           {"done", "", "stage=done"},
           {"", "", "stage="},
           {"a b", "x", "disk=x&stage=a+b"},
           {"a+b=c&d", "~_-.", "disk=~_-.&stage=a%2Bb%3Dc%26d"},
           {"línea\r\n", "#?/", "disk=%23%3F%2F&stage=l%C3%ADnea%0D%0A"},
       }) {
    EXPECT_EQ(reportForm(c.stage, c.disk), c.form) << c.stage << " / " << c.disk;
  }
}

// The system does not know the test root, so the first client fails its
// TLS check; the second, which trusts only its own roots, gets the answer.
TEST_F(ReportTest, SecondClientWhenTheSystemDoesNotTrustTheSite) {
  EXPECT_EQ(Report(seconds(30), "partitioned", "disk 0"), 0);
  std::vector<Recorded> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "disk=disk+0&stage=partitioned");
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// With only the built-in roots the second client refuses the test site too:
// no post gets through, and the rounds stop at the deadline.
TEST_F(ReportTest, BuiltInRootsDoNotTrustTheTestSite) {
  setup_.second_roots = std::string(isrgRoots());
  EXPECT_EQ(Report(seconds(7)), 1);
  EXPECT_TRUE(site_->Requests().empty());
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>{seconds(5)});
}

// Posts that get no answer (the connection closed before any reply) are
// tried again by both clients after a pause of 5 seconds.
TEST_F(ReportTest, RetriesAfterAPause) {
  TrustTestRootInSystem();
  for (int i = 0; i < 2; i++) site_->Queue("POST", kPath, Reply{.drop = true});
  site_->Queue("POST", kPath, Reply{.status = 201});
  EXPECT_EQ(Report(seconds(60), "stage", "d"), 0);
  EXPECT_EQ(Posts().size(), 3u);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>{seconds(5)});
  for (const Recorded& r : Posts()) EXPECT_EQ(r.body, "disk=d&stage=stage");
}

// Rounds start at 0, 5 and 10 seconds; after the third no round could start
// before the deadline of 12 seconds.
TEST_F(ReportTest, GivesUpAtTheDeadline) {
  TrustTestRootInSystem();
  site_->On("POST", kPath, [](const Recorded&) { return Reply{.drop = true}; });
  EXPECT_EQ(Report(seconds(12)), 1);
  EXPECT_EQ(Posts().size(), 6u);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(5)}));
}

// The pause ends with the context: the command gives up at once.
TEST_F(ReportTest, CancelledDuringThePause) {
  TrustTestRootInSystem();
  bm::testing::ManualClock manual;
  setup_.clock = &manual;
  site_->On("POST", kPath, [](const Recorded&) { return Reply{.drop = true}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    if (manual.WaitForSleep(seconds(5))) cancel();
  });
  EXPECT_EQ(peReport(ctx, address_file_.string(), "s", seconds(3600), "", setup_), 1);
  stopper.join();
  EXPECT_EQ(Posts().size(), 2u);
}

// The built-in roots are ISRG Root X1 and X2, known by the SHA-256 of their
// DER bytes.
TEST(ReportRoots, AreTheTwoISRGRoots) {
  const std::string_view pem = isrgRoots();
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<std::string> digests;
  while (ossl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    ASSERT_GT(n, 0);
    digests.push_back(crypto::Hex(crypto::Sha256::Of(
        std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)))));
    OPENSSL_free(der);
  }
  EXPECT_EQ(digests, (std::vector<std::string>{
                         "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6",
                         "69729b8e15a86efc177a57afb7171dfc64add28c2fca8cf1507e34453ccb1470",
                     }));
}

// The program itself: `brindlemoor pe-report` as the stick's scripts run it,
// its seconds and disk text read from the command line.
TEST_F(ReportTest, TheProgramReports) {
  TrustTestRootInSystem();
  fs::path program = fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor";
#ifdef _WIN32
  program += ".exe";
#endif
  auto run = [&](std::vector<std::string> args) {
    winsys::Command cmd;
    cmd.program = program.string();
    cmd.args = std::move(args);
    return winsys::Run(Context::Background(), cmd);
  };
  site_->Queue("POST", kPath, Reply{.status = 200});
  winsys::RunResult ok = run({"pe-report", address_file_.string(), "installed", "20", "disk 1"});
  EXPECT_EQ(ok.exit_code, 0u) << ok.error.text() << ok.err;
  // Seconds that are not a number are none: nothing is sent.
  winsys::RunResult none = run({"PE-REPORT", address_file_.string(), "failed", "x"});
  EXPECT_EQ(none.exit_code, 1u) << none.error.text() << none.err;
  std::vector<Recorded> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "disk=disk+1&stage=installed");
  EXPECT_EQ(WpeutilLog(), "wpeutil.exe InitializeNetwork\nwpeutil.exe InitializeNetwork\n");
}

}  // namespace
}  // namespace bm::pe
