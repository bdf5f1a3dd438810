// The local website against the program's own website client over real
// HTTPS, and its pages and buttons through a plain HTTPS client, as a browser
// or curl would use them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/xml.h"
#include "cloud/api_paths.h"
#include "cloud/client.h"
#include "plan.h"
#include "release/key.h"
#include "release/manifest.h"
#include "server.h"
#include "testing/sample_facts.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"

namespace bm::devsite {
namespace {

using testing::SampleFacts;
using uploadapi::BMFacts;
using uploadapi::PollRequest;

// Starts a real site on this machine, with the certificate and keys the build made, and drives it
// from two sides: cloud::Client plays the PC that registers, sends facts, polls and fetches its
// plan, and an HTTPS client plays the browser. The site joins the two. A write button takes a
// stick that a poll reported and a download that the facts listed, and its command travels back in
// the reply to a poll, so facts and a poll have to come before the press. ReleaseTest adds a
// folder signed by scripts/sign-release and follows it from signing to the PC's download.
const std::string kCertDir = BM_DEVSITE_CERT_DIR;

// Reads the pin that lies beside the certificate, trimmed because a text file may end with a line
// break. A failed read is reported with EXPECT, since ASSERT works only in functions returning
// void; the caller then gets an empty pin.
std::string BuildPin() {
  auto pin = winsys::ReadWholeFile(kCertDir + "/pin.txt");
  EXPECT_TRUE(pin.ok()) << pin.error().text();
  return pin ? std::string(TrimSpace(*pin)) : std::string();
}

// A poll from an idle PC that reports two sticks, filled by position as ID, name, reason for
// refusal and size. An empty reason means that the stick can be used. The wait is in seconds: 0
// asks for an answer at once, 25 lets the site hold the poll until there is something to say.
PollRequest PollWithSticks(int64_t wait) {
  PollRequest p;
  p.Status.State = "idle";
  p.Status.USB = {{"usb-good", "SanDisk Ultra 16 GB", "", 16008609792},
                  {"usb-small", "Old stick 4 GB", "it is too small", 4001366016}};
  p.Wait = wait;
  return p;
}

// Gives each test a fresh site and a client without a token. client_ stays without one for the
// whole test; RegisterPC returns a separate client that carries the token, so both kinds of caller
// can be tried side by side.
class DevsiteTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSite(""); }

  // Also called in the middle of a test to replace the running site. Clients made earlier still
  // point at the old site, so a test has to go on with the new client_ afterwards. An ASSERT that
  // fails here ends this function; during SetUp, gtest then skips the test's body.
  void StartSite(const std::string& state_dir, const std::string& releases_dir = "") {
    // The old site has to go before the new one starts, or two sites would work on the same state
    // folder at once.
    site_.reset();
    Options o;
    o.state_dir = state_dir;
    o.releases_dir = releases_dir;
    o.cert_file = kCertDir + "/cert.pem";
    o.key_file = kCertDir + "/key.pem";
    auto site = Site::Start(o);
    ASSERT_TRUE(site.ok()) << site.error().text();
    site_ = std::move(*site);
    // Pins the client to the build's certificate, so each call it makes also checks that the site
    // presents that one.
    auto client = cloud::Client::New(site_->URL(), {BuildPin()});
    ASSERT_TRUE(client.ok()) << client.error().text();
    client_ = std::make_unique<cloud::Client>(std::move(*client));
  }

  // A registered PC's client carrying its token.
  cloud::Client RegisterPC(uploadapi::RegisterResponse* out = nullptr) {
    uploadapi::RegisterRequest req;
    req.App = "brindlemoor";
    req.OS = "Windows 11";
    auto reg = client_->Register(ctx_, req);
    EXPECT_TRUE(reg.ok()) << reg.error().text();
    // With no token to carry, the plain client is returned after the failure has been recorded,
    // because the function must return some client.
    if (!reg) return *client_;
    if (out) *out = *reg;
    return client_->WithDevice(reg->Token);
  }

  // A browser-like HTTPS client that trusts only the build's certificate.
  std::unique_ptr<httplib::SSLClient> Browser() {
    // Talks to the site by address and port, and takes the build's certificate as its sole root
    // instead of the system's store.
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", site_->Port());
    c->set_ca_cert_path((kCertDir + "/cert.pem").c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  // Fetches the page of one PC as HTML text. A missing reply gives an empty string, on which the
  // callers' searches for expected text fail too, rather than reading through a null result.
  std::string Page(const std::string& id) {
    auto res = Browser()->Get(("/pc/" + id).c_str());
    EXPECT_TRUE(res) << "no reply";
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  // Presses a button the way the page's form does.
  int Press(const std::string& id, const std::string& button, const httplib::Params& fields) {
    // httplib does not follow redirects unless told to, so an accepted press is seen as the 303
    // itself and not as the page it leads to. A status of 0 means that no reply came.
    auto res = Browser()->Post(("/pc/" + id + "/" + button).c_str(), fields);
    EXPECT_TRUE(res) << "no reply";
    return res ? res->status : 0;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Site> site_;
  std::unique_ptr<cloud::Client> client_;
};

// Compares two independent sources, the pin the running site computes and the one the build wrote,
// and then shows that the pin really decides whether a client connects.
TEST_F(DevsiteTest, PinIsTheCertificatesDigestAsTheClientTakesIt) {
  EXPECT_EQ(site_->Pin(), BuildPin());
  // A client pinned to another certificate does not reach the site.
  auto other = cloud::Client::New(site_->URL(), {std::string(43, 'A')});
  // The wrong pin is well formed, so making the client succeeds and the refusal has to come from
  // the connection itself.
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto reg = other->Register(ctx_, {});
  ASSERT_FALSE(reg.ok());
  EXPECT_NE(reg.error().text().find("untrusted server certificate"), std::string::npos)
      << reg.error().text();
}

TEST_F(DevsiteTest, RegisterPollFactsPlanWrittenAndStage) {
  uploadapi::RegisterResponse reg;
  cloud::Client pc = RegisterPC(&reg);
  ASSERT_FALSE(reg.ID.empty());
  EXPECT_FALSE(reg.Token.empty());
  EXPECT_FALSE(reg.CodeDisplay.empty());
  EXPECT_EQ(reg.StatusURL, site_->URL() + "/pc/" + reg.ID);

  auto idle = pc.Poll(ctx_, PollWithSticks(0));
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_FALSE(idle->Command);

  // No plan before the page chose a stick.
  auto early = pc.BMStick(ctx_);
  ASSERT_FALSE(early.ok());
  const cloud::APIError* api = cloud::AsAPIError(early.error());
  ASSERT_NE(api, nullptr) << early.error().text();
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "no_plan");

  const BMFacts facts = SampleFacts();
  ASSERT_FALSE(
      pc.callAuth(ctx_, "POST", cloud::kFactsPath, pc.deviceAuth(), &facts, cloud::kNoReply));

  // A refused stick or a download that failed its check cannot be chosen.
  const std::string good_iso = facts.ISOs[0].SHA256;
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-small"}, {"iso", good_iso}}), 400);
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-good"}, {"iso", facts.ISOs[1].SHA256}}), 400);
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-gone"}, {"iso", good_iso}}), 400);
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-good"}, {"iso", good_iso}, {"backup", "1"}}),
            303);

  auto cmd = pc.Poll(ctx_, PollWithSticks(0));
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  ASSERT_TRUE(cmd->Command);
  EXPECT_EQ(cmd->Command->Type, "write-usb");
  EXPECT_EQ(cmd->Command->Arg, "usb-good:backup");
  EXPECT_FALSE(cmd->Command->ID.empty());
  // Handed out once.
  auto after = pc.Poll(ctx_, PollWithSticks(0));
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_FALSE(after->Command);

  auto plan = pc.BMStick(ctx_);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->ISO.SHA256, good_iso);
  EXPECT_EQ(plan->ISO.Size, facts.ISOs[0].Size);
  EXPECT_EQ(plan->ISO.Name, facts.ISOs[0].Name);
  EXPECT_EQ(plan->Target.Serial, "SER-123");
  EXPECT_EQ(plan->Target.Size, facts.Disk.Size);
  EXPECT_FALSE(plan->StickID.empty());
  EXPECT_TRUE(plan->Wifi);

  ASSERT_TRUE(plan->Files.contains("bm\\scripts\\report.txt"));
  EXPECT_EQ(TrimSpace(plan->Files["bm\\scripts\\report.txt"]), reg.StatusURL + "/report");
  ASSERT_TRUE(plan->Files.contains("bm\\target.json"));
  auto target = json::Parse<uploadapi::BMTarget>(plan->Files["bm\\target.json"]);
  ASSERT_TRUE(target.ok()) << target.error().text();
  EXPECT_EQ(target->Serial, "SER-123");
  EXPECT_EQ(target->Machine.UUID, facts.Machine.UUID);
  ASSERT_TRUE(plan->Files.contains("autounattend.xml"));
  auto answer = xml::Parse(plan->Files["autounattend.xml"]);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->LocalName(), "unattend");
  // The edition this PC runs (Professional is index 6 in the download).
  EXPECT_NE(plan->Files["autounattend.xml"].find("<Value>6</Value>"), std::string::npos);
  EXPECT_NE(plan->Files["autounattend.xml"].find("<TimeZone>W. Europe Standard Time</TimeZone>"),
            std::string::npos);
  ASSERT_TRUE(plan->Files.contains("bm\\scripts\\startnet.cmd"));
  const std::string& script = plan->Files["bm\\scripts\\startnet.cmd"];
  EXPECT_NE(script.find("pe-disk"), std::string::npos);
  EXPECT_NE(script.find("pe-report"), std::string::npos);
  EXPECT_NE(script.find("/Index:6 "), std::string::npos);
  EXPECT_EQ(script.find('\n'), script.find("\r\n") + 1) << "batch lines end with CR LF";

  uploadapi::BMWritten written;
  written.OK = true;
  written.StickID = plan->StickID;
  written.Drivers = 3;
  written.Size = 16008609792;
  written.Seconds = 412;
  ASSERT_FALSE(
      pc.callAuth(ctx_, "POST", cloud::kWrittenPath, pc.deviceAuth(), &written, cloud::kNoReply));

  // The stick's scripts report with a form post to the address they carry.
  {
    auto res = Browser()->Post(("/pc/" + reg.ID + "/report").c_str(),
                               httplib::Params{{"stage", "partitioned"}, {"disk", "0"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  const std::string page = Page(reg.ID);
  EXPECT_NE(page.find("Windows 11 Pro 24H2 (build 26100)"), std::string::npos);
  EXPECT_NE(page.find("Fabrikam Notebook 14"), std::string::npos);
  EXPECT_NE(page.find("Home &amp; Garden"), std::string::npos);
  EXPECT_NE(page.find("Win11_24H2_German_x64.iso"), std::string::npos);
  EXPECT_NE(page.find("the stick was written"), std::string::npos);
  EXPECT_NE(page.find(plan->StickID), std::string::npos);
  EXPECT_NE(page.find("412 s"), std::string::npos);
  EXPECT_NE(page.find("partitioned"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"usb-small\" disabled>"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"usb-good\">"), std::string::npos);
  EXPECT_NE(page.find("Write the stick"), std::string::npos);
  EXPECT_NE(page.find("Restart into the stick"), std::string::npos);

  EXPECT_EQ(Press(reg.ID, "restart", {}), 303);
  auto restart = pc.Poll(ctx_, PollWithSticks(0));
  ASSERT_TRUE(restart.ok()) << restart.error().text();
  ASSERT_TRUE(restart->Command);
  EXPECT_EQ(restart->Command->Type, "restart");
}

TEST_F(DevsiteTest, AHeldPollIsAnsweredWhenTheButtonIsPressed) {
  uploadapi::RegisterResponse reg;
  cloud::Client pc = RegisterPC(&reg);
  ASSERT_TRUE(pc.Poll(ctx_, PollWithSticks(0)).ok());
  const BMFacts facts = SampleFacts();
  ASSERT_FALSE(
      pc.callAuth(ctx_, "POST", cloud::kFactsPath, pc.deviceAuth(), &facts, cloud::kNoReply));

  // The site may hold this poll for 25 seconds; it must end well before
  // that, when the button is pressed, for the context to let it through.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(15));
  auto held =
      std::async(std::launch::async, [&, ctx = ctx] { return pc.Poll(ctx, PollWithSticks(25)); });
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-good"}, {"iso", facts.ISOs[0].SHA256}}), 303);
  auto reply = held.get();
  cancel();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  // Pressed before or while the poll was held: either way it carries the command.
  ASSERT_TRUE(reply->Command);
  EXPECT_EQ(reply->Command->Arg, "usb-good");

  // While the stick is written the site holds polls briefly, so that the
  // page follows the job: far less than this context allows.
  PollRequest busy = PollWithSticks(25);
  busy.Status.USBWrite = uploadapi::USBWrite{};
  busy.Status.USBWrite->State = "writing";
  busy.Status.USBWrite->Disk = "SanDisk Ultra 16 GB";
  busy.Status.USBWrite->Done = 1 << 30;
  busy.Status.USBWrite->Total = 4LL << 30;
  busy.Status.USBWrite->Rate = 30 << 20;
  auto [short_ctx, short_cancel] = WithTimeout(ctx_, std::chrono::seconds(15));
  auto progress = pc.Poll(short_ctx, busy);
  short_cancel();
  ASSERT_TRUE(progress.ok()) << progress.error().text();
  EXPECT_FALSE(progress->Command);

  const std::string page = Page(reg.ID);
  EXPECT_NE(page.find("<span id=\"job-state\">writing</span>"), std::string::npos);
  EXPECT_NE(page.find("1.0 GB of 4.0 GB (25%)"), std::string::npos);
  EXPECT_NE(page.find("30 MB/s"), std::string::npos);
  // No second job while one runs.
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-good"}, {"iso", facts.ISOs[0].SHA256}}), 409);
}

// The program gives up a held poll when it has news and polls again at once;
// the command must go to the poll it reads, not to the one it dropped.
TEST_F(DevsiteTest, ANewerPollEndsTheOneHeldBeforeWithoutTheCommand) {
  uploadapi::RegisterResponse reg;
  cloud::Client pc = RegisterPC(&reg);
  const BMFacts facts = SampleFacts();
  ASSERT_FALSE(
      pc.callAuth(ctx_, "POST", cloud::kFactsPath, pc.deviceAuth(), &facts, cloud::kNoReply));

  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(15));
  auto first =
      std::async(std::launch::async, [&, ctx = ctx] { return pc.Poll(ctx, PollWithSticks(25)); });
  // Until the first poll is held.
  for (int i = 0; i < 1000 && site_->store().Get(reg.ID)->LastPoll.IsZero(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(site_->store().Get(reg.ID)->LastPoll.IsZero());

  auto second =
      std::async(std::launch::async, [&, ctx = ctx] { return pc.Poll(ctx, PollWithSticks(25)); });
  auto dropped = first.get();
  ASSERT_TRUE(dropped.ok()) << dropped.error().text();
  EXPECT_FALSE(dropped->Command);

  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-good"}, {"iso", facts.ISOs[0].SHA256}}), 303);
  auto read = second.get();
  cancel();
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_TRUE(read->Command);
  EXPECT_EQ(read->Command->Type, "write-usb");
}

TEST_F(DevsiteTest, RefusesUnknownDevicesBadBodiesAndForeignForms) {
  // Carries a token that was never given out, so the site has to answer 401 with a code the
  // program can tell from other failures.
  cloud::Client stranger = client_->WithDevice("no-such-token");
  auto poll = stranger.Poll(ctx_, PollWithSticks(0));
  ASSERT_FALSE(poll.ok());
  const cloud::APIError* api = cloud::AsAPIError(poll.error());
  ASSERT_NE(api, nullptr) << poll.error().text();
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Code, "unknown_device");
  // No token at all.
  auto plan = client_->BMStick(ctx_);
  ASSERT_FALSE(plan.ok());
  ASSERT_NE(cloud::AsAPIError(plan.error()), nullptr) << plan.error().text();
  EXPECT_EQ(cloud::AsAPIError(plan.error())->Status, 401);

  uploadapi::RegisterResponse reg;
  cloud::Client pc = RegisterPC(&reg);
  auto browser = Browser();
  // The raw posts carry a valid token, so that a 400 is about the body and cannot be a 401 in
  // disguise.
  const httplib::Headers auth{{"Authorization", "Device " + reg.Token}};
  const struct {
    std::string_view path;
    const char* body;
  } bad[] = {
      {cloud::kPollPath, "not json"},
      {cloud::kPollPath, R"({"wait":"soon"})"},
      {cloud::kPollPath, R"({"status":[]})"},
      {cloud::kFactsPath, R"({"disk":[1]})"},
      {cloud::kFactsPath, R"({"build":"x"})"},
      {cloud::kWrittenPath, R"({"ok":"yes"})"},
      {cloud::kRegisterPath, "[]"},
  };
  // One body is not JSON; the others are valid JSON with the wrong type in one place, such as a
  // word for the wait or a list where an object belongs.
  for (const auto& b : bad) {
    auto res = browser->Post(std::string(b.path).c_str(), auth, b.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << b.path << " " << b.body;
  }

  // A page of another site cannot press the buttons.
  httplib::Headers foreign{{"Origin", "https://elsewhere.example"}};
  // A browser adds the Origin header to a form post from another site. Press sends no such header
  // and is accepted, so it is the foreign value that brings the 403.
  auto res = browser->Post(("/pc/" + reg.ID + "/restart").c_str(), foreign, "",
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The status alone does not prove that nothing happened; an empty poll shows that no restart was
  // queued.
  auto none = pc.Poll(ctx_, PollWithSticks(0));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->Command);
}

TEST_F(DevsiteTest, EveryValueOnThePageIsEscaped) {
  uploadapi::RegisterResponse reg;
  cloud::Client pc = RegisterPC(&reg);
  PollRequest poll = PollWithSticks(0);
  poll.Status.USB[0].Name = "<img src=x onerror=alert(1)>";
  poll.Status.USB[0].ID = "a\"b";
  ASSERT_TRUE(pc.Poll(ctx_, poll).ok());
  BMFacts facts = SampleFacts();
  facts.ProductName = "<script>alert('x')</script>";
  facts.ISOs[0].Name = "a&b<c>.iso";
  ASSERT_FALSE(
      pc.callAuth(ctx_, "POST", cloud::kFactsPath, pc.deviceAuth(), &facts, cloud::kNoReply));

  const std::string page = Page(reg.ID);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.find("value=\"a&quot;b\""), std::string::npos);
  EXPECT_NE(page.find("a&amp;b&lt;c&gt;.iso"), std::string::npos);
}

TEST_F(DevsiteTest, SavedStateKeepsThePCsAcrossARestart) {
  testing::TempDir dir;
  const std::string state = (dir / "state").string();
  StartSite(state);
  uploadapi::RegisterResponse reg;
  cloud::Client pc = RegisterPC(&reg);
  const BMFacts facts = SampleFacts();
  ASSERT_FALSE(
      pc.callAuth(ctx_, "POST", cloud::kFactsPath, pc.deviceAuth(), &facts, cloud::kNoReply));
  ASSERT_TRUE(pc.Poll(ctx_, PollWithSticks(0)).ok());
  EXPECT_EQ(Press(reg.ID, "write", {{"stick", "usb-good"}, {"iso", facts.ISOs[0].SHA256}}), 303);

  struct stat st {};
  ASSERT_EQ(stat((state + "/devsite.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the file holds the devices' tokens";

  StartSite(state);
  auto again = client_->WithDevice(reg.Token).Poll(ctx_, PollWithSticks(0));
  ASSERT_TRUE(again.ok()) << again.error().text();
  ASSERT_TRUE(again->Command) << "the queued command survives";
  EXPECT_EQ(again->Command->Type, "write-usb");
  auto saved = site_->store().Get(reg.ID);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Facts);
  EXPECT_EQ(saved->Facts->Disk.Serial, "SER-123");
}

// The words of a command run by the shell, each in single quotes.
std::string ShellWords(const std::vector<std::string>& words) {
  // Inside single quotes the shell takes each character as it stands, except the quote itself.
  // That one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  // A line break inside a word, which one signing case uses, passes through unchanged.
  std::string line;
  for (const std::string& w : words) {
    line += line.empty() ? "'" : " '";
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

// The imaging tool's release as the maker makes it: scripts/sign-release with
// the build's development key, into the folder that the site serves.
class ReleaseTest : public DevsiteTest {
 protected:
  void SetUp() override {
    // Above the site's 1 MiB read size, and not a whole number of them.
    tool_.resize((5 << 20) / 2 + 7);
    // A fixed pattern instead of one repeated byte, so that blocks swapped or sent twice would
    // change the content. The same bytes come out in each run.
    for (size_t i = 0; i < tool_.size(); i++) tool_[i] = static_cast<char>((i * 7919) >> 5);
    tool_file_ = dir_.Write("tool.exe", tool_).string();
    releases_ = (dir_ / "releases").string();
    // The release must be there before the site starts, since the site refuses a releases folder
    // that does not exist. DevsiteTest::SetUp is not called, because the site is started here with
    // that folder.
    ASSERT_EQ(Sign({"--published", "2026-03-02T10:15:00Z", kKey, "0.16.0", tool_file_, releases_}),
              0)
        << said_;
    StartSite("", releases_);
  }

  // scripts/sign-release with args: its exit status; its words in said_.
  int Sign(const std::vector<std::string>& args) {
    // Runs the real script through the shell. Its error output goes into a file that is
    // overwritten by the next call, so said_ holds the words of the latest run.
    std::vector<std::string> words = {testing::U8(testing::SourcePath("scripts/sign-release"))};
    words.insert(words.end(), args.begin(), args.end());
    const std::string said = (dir_ / "said").string();
    const int status = std::system((ShellWords(words) + " 2>" + ShellWords({said})).c_str());
    said_ = testing::ReadFile(said);
    // Gives -1 when the script was ended by a signal, which no expected exit status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reads the file from disk, not through the site, and so shows what the script itself wrote.
  Result<release::Manifest> Manifest(const std::string& dir) const {
    return json::Parse<release::Manifest>(testing::ReadFile(dir + "/manifest.json"));
  }

  // The public half of the key that SetUp signs with. A key that cannot be read fails the test and
  // gives an empty one, with which the checks of the signature go on.
  std::vector<uint8_t> BuildKey() const {
    auto key = release::ParsePublicKey(testing::ReadFile(kCertDir + "/release.pub"));
    EXPECT_TRUE(key) << key.error().text();
    return key ? *key : std::vector<uint8_t>();
  }

  const std::string kKey = kCertDir + "/release-key.pem";
  testing::TempDir dir_;
  std::string tool_, tool_file_, releases_, said_;
};

// Checks the script and the program's own verification against each other: what the one signs, the
// other must accept, and a changed field or another key must be refused.
TEST_F(ReleaseTest, TheSignedManifestVerifiesWithTheBuildsKeyOnly) {
  auto m = Manifest(releases_);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "0.16.0");
  EXPECT_EQ(m->Arch, "amd64");
  EXPECT_EQ(m->Size, static_cast<int64_t>(tool_.size()));
  EXPECT_EQ(m->SHA256, crypto::Hex(crypto::Sha256::Of(tool_)));
  EXPECT_EQ(m->Published.RFC3339(), "2026-03-02T10:15:00Z");
  // The script stores tool.exe under the name Marrowby.exe, and the bytes must stay the same for
  // size and digest to hold.
  EXPECT_EQ(testing::ReadFile(releases_ + "/Marrowby.exe"), tool_);
  const std::vector<uint8_t> key = BuildKey();
  // Verify gives an error with empty text on success. Comparing the text, not just its truth, puts
  // the reason into the test's output.
  EXPECT_EQ(m->Verify(key).text(), "");

  // The publishing time is not signed; every signed field is.
  release::Manifest later = *m;
  // Changes a copy, so that the signed original stays usable for the next case.
  later.Published = Time::FromCivil(2031, 7, 1, 0, 0, 0);
  EXPECT_EQ(later.Verify(key).text(), "");
  release::Manifest other_arch = *m;
  other_arch.Arch = "arm64";
  EXPECT_EQ(other_arch.Verify(key).text(), "the release signature is not valid");

  // Signed with another key, the release is refused with the build's.
  const std::string other_key = (dir_ / "other.pem").string();
  // Makes a key of the right kind that the build does not know; the refusal below is then due to
  // the key and not to its format.
  ASSERT_EQ(
      std::system(("openssl genpkey -algorithm ed25519 -out " + ShellWords({other_key})).c_str()),
      0);
  const std::string other = (dir_ / "other").string();
  // The signing itself succeeds, with the architecture given by an option; it is the check against
  // the build's key that fails.
  ASSERT_EQ(Sign({"--arch", "arm64", other_key, "1.0.0", tool_file_, other}), 0) << said_;
  auto foreign = Manifest(other);
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(foreign->Arch, "arm64");
  EXPECT_EQ(foreign->Version, "1.0.0");
  EXPECT_EQ(foreign->Verify(key).text(), "the release signature is not valid");
  // A publishing time of now by default.
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(foreign->Published)), std::chrono::hours(24));
}

TEST_F(ReleaseTest, SigningRefusesWhatWouldBreakTheSignedLinesAndWritesNothing) {
  const std::string empty = dir_.Write("empty.exe", "").string();
  // The site's certificate key is a P-256 key, not an Ed25519 one.
  const std::string ec_key = kCertDir + "/key.pem";
  // Each entry lists the arguments without the output folder, which the loop adds last, and a part
  // of the message expected. The entries cover versions, architectures and times in the wrong
  // form, including a version with a line break, then a missing or empty program and an unusable
  // key.
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{kKey, "0.16", tool_file_}, "bad version \"0.16\""},
      {{kKey, "0.16.0\nsize=1", tool_file_}, "bad version"},
      {{kKey, "v0.16.0", tool_file_}, "bad version"},
      {{"--arch", "amd 64", kKey, "0.16.0", tool_file_}, "bad architecture \"amd 64\""},
      {{"--arch", "amd64\"", kKey, "0.16.0", tool_file_}, "bad architecture"},
      {{"--published", "2026-03-02 10:15:00", kKey, "0.16.0", tool_file_}, "bad publishing time"},
      {{"--published", "2026-03-02T10:15:00+01:00", kKey, "0.16.0", tool_file_},
       "bad publishing time"},
      {{kKey, "0.16.0", (dir_ / "missing.exe").string()}, "no file"},
      {{kKey, "0.16.0", empty}, "is empty"},
      {{(dir_ / "missing.pem").string(), "0.16.0", tool_file_}, "cannot read the key"},
      {{ec_key, "0.16.0", tool_file_}, "is not an Ed25519 private key"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    // A folder of its own for each case, out0, out1 and so on, so that something left by one case
    // cannot be blamed on another.
    const std::string out = (dir_ / ("out" + std::to_string(i))).string();
    std::vector<std::string> args = cases[i].args;
    args.push_back(out);
    // 1 stands for input that was refused. The number of the case is printed, as the arguments
    // themselves would not be seen in a failure.
    EXPECT_EQ(Sign(args), 1) << i;
    EXPECT_NE(said_.find(cases[i].said), std::string::npos) << i << ": " << said_;
    // Nothing is left behind, not even the work folder.
    EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out)) << i;
  }
  // With just a key and a version the call itself is incomplete, which has its own exit status, 2.
  EXPECT_EQ(Sign({kKey, "0.16.0"}), 2);
}

TEST_F(ReleaseTest, TheSiteServesTheReleaseToItsPCs) {
  cloud::Client pc = RegisterPC();
  std::string body;
  // The callback gets the body piece by piece and returns an empty Error to go on.
  auto got = pc.Download(ctx_, cloud::kLatestReleasePath, [&](std::string_view chunk) {
    body += chunk;
    return Error();
  });
  ASSERT_TRUE(got) << got.error().text();
  // Compared as bytes, before parsing: the site has to pass the manifest on without writing it
  // anew.
  EXPECT_EQ(body, testing::ReadFile(releases_ + "/manifest.json")) << "as it was signed";
  auto m = json::Parse<release::Manifest>(body);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->Verify(BuildKey()).text(), "");

  const std::string dest = (dir_ / "Marrowby.exe").string();
  // Size and digest come from the manifest whose signature was checked just above, so the file is
  // measured against signed values.
  Error err = pc.DownloadFile(ctx_, cloud::ReleaseFilePath(m->Version), dest, m->Size, m->SHA256);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testing::ReadFile(dest), tool_);

  // A file changed after signing, its size kept, arrives damaged.
  std::string tampered = tool_;
  // Flips one bit in the middle. The length still matches, so it is the digest that has to find
  // the change.
  tampered[tampered.size() / 2] ^= 1;
  dir_.Write("releases/Marrowby.exe", tampered);
  const std::string dest2 = (dir_ / "again.exe").string();
  err = pc.DownloadFile(ctx_, cloud::ReleaseFilePath(m->Version), dest2, m->Size, m->SHA256);
  EXPECT_TRUE(err.Is(cloud::ErrDamaged)) << err.text();
  // Neither the final name nor the one with .part may remain, or a damaged program could be taken
  // for a finished download.
  EXPECT_FALSE(std::filesystem::exists(dest2));
  EXPECT_FALSE(std::filesystem::exists(dest2 + ".part"));

  // Only the manifest's version is there, and only for the site's PCs.
  auto status_of = [&](const cloud::Client& c, std::string_view path) {
    // Throws the content away and turns the outcome into a number: 200 on success, the site's
    // status when it refused, and -1 when there was no answer from the site at all.
    auto r = c.Download(ctx_, path, [](std::string_view) { return Error(); });
    if (r) return 200;
    const cloud::APIError* api = cloud::AsAPIError(r.error());
    return api ? static_cast<int>(api->Status) : -1;
  };
  // First a version that is not the manifest's, then the right version with another file name:
  // both parts of the path have to match.
  EXPECT_EQ(status_of(pc, cloud::ReleaseFilePath("0.15.9")), 404);
  EXPECT_EQ(status_of(pc, std::string(cloud::kReleasesPath) + "0.16.0/other.exe"), 404);
  // A caller without a token and one with an unknown token get 401, even though the release is
  // there.
  EXPECT_EQ(status_of(*client_, cloud::kLatestReleasePath), 401);
  EXPECT_EQ(status_of(pc.WithDevice("no-such-token"), cloud::ReleaseFilePath("0.16.0")), 401);

  // A site without a releases folder, or one not yet signed, has none.
  std::filesystem::remove(releases_ + "/manifest.json");
  EXPECT_EQ(status_of(pc, cloud::kLatestReleasePath), 404);
  StartSite("");
  // Registers anew, because pc belongs to the site that was just replaced.
  EXPECT_EQ(status_of(RegisterPC(), cloud::kLatestReleasePath), 404);
  Options o;
  o.cert_file = kCertDir + "/cert.pem";
  o.key_file = kCertDir + "/key.pem";
  o.releases_dir = (dir_ / "no-such-folder").string();
  // A folder that was named but does not exist stops the start, so that a mistyped option is
  // noticed at once and not as a 404 later.
  auto typo = Site::Start(o);
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().text(), "the releases folder " + o.releases_dir + " is not there");
}

}  // namespace
}  // namespace bm::devsite
