#include "cloud/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "testing/fake_site.h"
#include "testing/temp_dir.h"

namespace bm::cloud {
namespace {

using bm::testing::FakeSite;
using bm::testing::Reply;
using bm::testing::TempDir;
using bm::testing::U8;

Client NewClient(std::string_view base) {
  auto c = Client::New(base, {});
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns a Client.
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

TEST(ClientTest, InvalidPinsAreRefusedAndEmptyOnesSkipped) {
  // 43 characters of 6 bits are 258 bits: 32 whole bytes and two bits to spare.
  std::string good(43, 'A');  // 32 zero bytes, unpadded base64url
  EXPECT_TRUE(Client::New("https://example.test", {"", good}));
  // In turn: only 3 bytes, 44 characters making 33 bytes, a padding sign, and "+", which belongs
  // to plain base64 and not to the URL alphabet.
  for (std::string pin :
       {std::string("AAAA"), good + "A", std::string(42, 'A') + "=", std::string(43, '+')}) {
    auto c = Client::New("https://example.test", {pin});
    ASSERT_FALSE(c) << pin;
    EXPECT_EQ(c.error().text(), "invalid certificate pin \"" + pin + "\"");
  }
}

TEST(ClientTest, CallsCarryPathsHeadersAndBodies) {
  auto site = FakeSite::HTTP();
  // A trailing slash on the base changes no request URL.
  Client anon = NewClient(site->URL() + "/");
  EXPECT_EQ(anon.Base, site->URL());
  EXPECT_EQ(anon.deviceAuth(), "");

  uploadapi::RegisterRequest reg;
  reg.App = "brindlemoor";
  // The token the fake website hands out here is the one the later calls must carry.
  auto registered = anon.Register(Context::Background(), reg);
  ASSERT_TRUE(registered) << registered.error().text();
  Client dev = anon.WithDevice(registered->Token);
  EXPECT_EQ(anon.DeviceToken, "");  // the original stays without a token
  EXPECT_EQ(dev.deviceAuth(), "Device " + registered->Token);

  auto ctx = Context::Background();
  ASSERT_TRUE(dev.Poll(ctx, {}));
  ASSERT_FALSE(dev.ReportAssignment(ctx, "a1", false, "no room"));
  ASSERT_FALSE(dev.ReportDiagnostic(ctx, "d1", true, "out", true));
  // An empty list must still be sent as "devices":[], as the last two bodies below show.
  auto suggestions = dev.ReportMissing(ctx, {});
  ASSERT_TRUE(suggestions) << suggestions.error().text();
  ASSERT_TRUE(dev.ReportScan(ctx, {}));

  auto reqs = site->Requests();
  // The indexes below follow the order of the calls above: register, poll, assignment, diagnostic,
  // missing, scan.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].path, "/api/v1/devices");
  // Register passes an empty authorisation, and exchange then leaves the header out.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_NE(reqs[0].body.find("\"app\":\"brindlemoor\""), std::string::npos);
  EXPECT_EQ(reqs[1].path, "/api/v1/devices/self/poll");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Device " + registered->Token);
  EXPECT_EQ(reqs[2].path, "/api/v1/devices/self/assignments/a1");
  EXPECT_EQ(reqs[2].body, R"({"ok":false,"message":"no room"})");
  EXPECT_EQ(reqs[3].path, "/api/v1/devices/self/diagnostics/d1");
  EXPECT_EQ(reqs[3].body, R"({"ok":true,"output":"out","truncated":true})");
  EXPECT_EQ(reqs[4].body, R"({"devices":[]})");
  EXPECT_EQ(reqs[5].body, R"({"devices":[]})");
}

TEST(ClientTest, ErrorRepliesBecomeAPIErrors) {
  struct Case {
    int status;
    std::string body, content_type;
    std::string code, text;
  };
  // The text is the reply's own error if it has one, otherwise the status and its reason. The 409
  // case shows that keys match in any letter case, and the 500 case that an empty error counts as
  // none. The last body is 1 MiB, far above the 64 KiB that are kept; stopping there must not hide
  // the status.
  const Case cases[] = {
      {404, R"({"error":"no such device","code":"gone"})", "application/json", "gone",
       "no such device"},
      {409, R"({"ERROR":"taken","Code":"dup"})", "application/json", "dup", "taken"},
      {502, "<html><body>Bad Gateway</body></html>", "text/html", "",
       "server replied 502 Bad Gateway"},
      {500, R"({"error":""})", "application/json", "", "server replied 500 Internal Server Error"},
      // An enormous reply is read only in part and still gives the status.
      {503, std::string(1 << 20, 'x'), "text/plain", "", "server replied 503 Service Unavailable"},
  };
  auto site = FakeSite::HTTP();
  Client c = NewClient(site->URL());
  for (const Case& tc : cases) {
    Reply r;
    r.status = tc.status;
    r.body = tc.body;
    r.content_type = tc.content_type;
    site->Queue("GET", "/api/v1/devices/self/bm/stick", r);
    auto plan = c.BMStick(Context::Background());
    ASSERT_FALSE(plan) << tc.status;
    const APIError* api = AsAPIError(plan.error());
    ASSERT_NE(api, nullptr) << plan.error().text();
    EXPECT_EQ(api->Status, tc.status);
    EXPECT_EQ(api->Code, tc.code);
    EXPECT_EQ(api->Message, tc.text);
    EXPECT_EQ(plan.error().text(), tc.text);
  }
}

TEST(ClientTest, SuccessWithoutTheExpectedRecordIsTheDecodersError) {
  auto site = FakeSite::HTTP();
  Client c = NewClient(site->URL());
  // None of these bodies starts with a JSON object, so decoding fails although the status was a
  // success. The error must not look like an APIError, which callers take as a refusal by the
  // website.
  for (std::string body : {"", "not json", "[1,2]"}) {
    Reply r;
    r.body = body;
    site->Queue("GET", "/api/v1/devices/self/bm/stick", r);
    auto plan = c.BMStick(Context::Background());
    ASSERT_FALSE(plan) << body;
    EXPECT_EQ(AsAPIError(plan.error()), nullptr);
    EXPECT_FALSE(plan.error().text().empty());
  }
  // A call that reads no reply takes any 2xx body.
  Reply r;
  // Any status below 300 is a success for JSON calls, and without a reply record the body is never
  // decoded, so an empty one is fine.
  r.status = 204;
  r.body = "";
  site->Queue("POST", "/api/v1/devices/self/assignments/x", r);
  EXPECT_FALSE(c.ReportAssignment(Context::Background(), "x", true, ""));
}

TEST(ClientTest, UnreachableSiteAndEndedContext) {
  std::string base;
  {
    auto site = FakeSite::HTTP();
    base = site->URL();
  }  // nothing listens there any more
  Client c = NewClient(base);
  auto poll = c.Poll(Context::Background(), {});
  ASSERT_FALSE(poll);
  // Only JSON calls add this prefix, in Client::call; the download at the end of this test gets
  // the bare error.
  EXPECT_TRUE(poll.error().text().starts_with("cannot reach " + base + ": "))
      << poll.error().text();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call starts. The context's own error must come back, not a "cannot reach"
  // message that would blame the network.
  cancel();
  auto again = c.Poll(ctx, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Canceled)) << again.error().text();
  EXPECT_EQ(again.error().text(), Canceled.text());

  // A download reports its sending failure as it is.
  auto got = c.Download(Context::Background(), "/f", [](std::string_view) { return Error(); });
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().text().starts_with("cannot reach ")) << got.error().text();
}

TEST(ClientTest, ARecordIsTheReplysFirstJSONValue) {
  auto site = FakeSite::HTTP();
  Client c = NewClient(site->URL());
  const std::string plan = R"({"iso":{"name":"win.iso","size":7}})";
  // Each ending would make the body as a whole invalid JSON. The second one is a complete record
  // of its own, so reading win.iso also proves that the first record wins.
  for (std::string trailing : {" trailing", R"({"iso":{"name":"other.iso"}})", "\n[1,2]", "}"}) {
    Reply r;
    r.body = plan + trailing;
    site->Queue("GET", "/api/v1/devices/self/bm/stick", r);
    auto got = c.BMStick(Context::Background());
    ASSERT_TRUE(got) << trailing << ": " << got.error().text();
    EXPECT_EQ(got->ISO.Name, "win.iso");
    EXPECT_EQ(got->ISO.Size, 7);
  }
}

TEST(ClientTest, ARecordReplyAbove16MiBIsRefused) {
  auto site = FakeSite::HTTP();
  Client c = NewClient(site->URL());
  const size_t limit = size_t{16} << 20;
  // What follows the record is not decoded, so blanks make a reply of any
  // size. The refused reply comes first: the next call still gets through.
  for (size_t size : {limit + 1, limit}) {
    Reply r;
    // The two bytes of "{}" plus size - 2 blanks give exactly size bytes.
    r.body = "{}" + std::string(size - 2, ' ');
    r.chunk = 1 << 20;
    site->Queue("GET", "/api/v1/devices/self/bm/stick", r);
    auto got = c.BMStick(Context::Background());
    if (size == limit) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "the website's reply is larger than 16 MiB");
    }
  }
}

TEST(ClientTest, IDsStayOneSegmentOfTheirPath) {
  struct Case {
    std::string id, sent;
  };
  // A percent sign already in an ID is encoded again, so "%2F" is sent as "%252F" and decodes to
  // the ID as given, not to a slash.
  const Case cases[] = {
      {"a1-B2._~", "a1-B2._~"},
      {"a/../../x", "a%2F..%2F..%2Fx"},
      {"..", ".."},
      {"x?y=1", "x%3Fy%3D1"},
      {"x#y", "x%23y"},
      {"@evil.example", "%40evil.example"},
      {"a b%2F", "a%20b%252F"},
      {"\xc3\xbc\\", "%C3%BC%5C"},
  };
  auto site = FakeSite::HTTP();
  auto ctx = Context::Background();
  Client anon = NewClient(site->URL());
  auto registered = anon.Register(ctx, {});
  ASSERT_TRUE(registered) << registered.error().text();
  Client c = anon.WithDevice(registered->Token);
  for (const Case& tc : cases) {
    EXPECT_FALSE(c.ReportAssignment(ctx, tc.id, true, "")) << tc.id;
    EXPECT_FALSE(c.ReportDiagnostic(ctx, tc.id, true, "", false)) << tc.id;
  }
  auto reqs = site->Requests();
  // With the registration gone, case i owns request 2 * i for its assignment and 2 * i + 1 for its
  // diagnostic.
  reqs.erase(reqs.begin());  // the registration
  ASSERT_EQ(reqs.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].id);
    // The target is the path as sent, still encoded; the path is its decoded form, which must give
    // back the ID exactly.
    EXPECT_EQ(reqs[2 * i].target, "/api/v1/devices/self/assignments/" + cases[i].sent);
    EXPECT_EQ(reqs[2 * i].path, "/api/v1/devices/self/assignments/" + cases[i].id);
    EXPECT_EQ(reqs[2 * i + 1].target, "/api/v1/devices/self/diagnostics/" + cases[i].sent);
  }
}

TEST(ClientTest, PathsThatCouldLeaveTheSiteAreRefused) {
  auto site = FakeSite::HTTP();
  // A second live server, so that a path which did lead to another host would be seen as a request
  // there instead of failing to connect unnoticed.
  auto elsewhere = FakeSite::HTTP();
  elsewhere->ServeFile("/x", "from elsewhere");
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere->Port());
  Client c = NewClient(site->URL());
  TempDir dir;
  const std::string dest = U8(dir / "got");
  const std::string paths[] = {
      "@" + other + "/x",  // the site's address would become a user name
      "//" + other + "/x",  "http://" + other + "/x", "x", "", "/@" + other + "/x",
      "/\\" + other + "/x", "\\\\" + other + "\\x",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string refused =
        "invalid website path " + Quote(path) +
        ": it must begin with a single \"/\" and hold no \"@\" or backslash";
    // The ".part" file is created before the path is checked, so its absence below shows that it
    // was removed again. With an empty digest the size of 0 is not compared.
    bm::Error err = c.DownloadFile(Context::Background(), path, dest, 0, "");
    EXPECT_EQ(err.text(), refused);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
    // A refused path does not count as a sending failure, so call returns it without the "cannot
    // reach" prefix and both ways give the same text.
    EXPECT_EQ(c.callAuth(Context::Background(), "GET", path, "", kNoBody, kNoReply).text(),
              refused);
  }
  EXPECT_TRUE(elsewhere->Requests().empty());
  EXPECT_TRUE(site->Requests().empty());
  // A path of the site itself, query and all, goes through.
  site->ServeFile("/x", "here");
  ASSERT_FALSE(c.DownloadFile(Context::Background(), "/x?v=1#top", dest, 0, ""));
  EXPECT_EQ(bm::testing::ReadFile(dest), "here");
}

TEST(ClientTest, ATokenThatWouldBreakItsHeaderIsNotSent) {
  auto site = FakeSite::HTTP();
  Client c = NewClient(site->URL()).WithDevice("tok\r\nX-Injected: yes");
  auto got = c.Poll(Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(http::ErrUnsafeHeader));
  // Not a website that cannot be reached: the request never left.
  EXPECT_EQ(got.error().text(),
            "refusing the request header \"Authorization\": it holds a CR, LF or NUL");
  TempDir dir;
  EXPECT_TRUE(
      c.DownloadFile(Context::Background(), "/x", U8(dir / "x"), 0, "").Is(http::ErrUnsafeHeader));
  EXPECT_TRUE(site->Requests().empty());
}

// Gives each test a fresh website and a directory in which tool.exe already holds "old". The body
// is 300003 bytes long, and its digest is computed here so that tests can pass it on or alter it.
class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = FakeSite::HTTP();
    client_ = NewClient(site_->URL());
    body_ = std::string(300000, 'q') + "end";
    digest_ = crypto::Hex(crypto::Sha256::Of(body_));
    dest_ = dir_ / "tool.exe";
    dir_.Write("tool.exe", "old");
  }
  // What a failed download must leave behind: the old contents and no ".part" file. It holds
  // because the rename comes only after every check has passed.
  void ExpectUntouched() {
    EXPECT_EQ(bm::testing::ReadFile(dest_), "old");
    EXPECT_FALSE(std::filesystem::exists(U8(dest_) + ".part"));
  }

  TempDir dir_;
  std::unique_ptr<FakeSite> site_;
  Client client_;
  std::string body_, digest_;
  std::filesystem::path dest_;
};

TEST_F(DownloadFileTest, UpperCaseDigestIsAccepted) {
  site_->ServeFile("/f", body_);
  std::string upper = digest_;
  // The cast is needed because toupper is undefined for negative values other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_FALSE(client_.DownloadFile(Context::Background(), "/f", U8(dest_),
                                    static_cast<int64_t>(body_.size()), upper));
  EXPECT_EQ(bm::testing::ReadFile(dest_), body_);
  EXPECT_FALSE(std::filesystem::exists(U8(dest_) + ".part"));
}

TEST_F(DownloadFileTest, WrongSizeOrDigestIsDamaged) {
  site_->ServeFile("/f", body_);
  const int64_t size = static_cast<int64_t>(body_.size());
  std::string other = digest_;
  // Changes the first digit to one that surely differs, whatever it was, and keeps the digest
  // well-formed.
  other[0] = other[0] == '0' ? '1' : '0';
  // One byte too many, one too few, and the right size with a wrong digest: either mismatch alone
  // is enough to refuse the file.
  for (auto [n, sha] : {std::pair{size + 1, digest_}, {size - 1, digest_}, {size, other}}) {
    auto err = client_.DownloadFile(Context::Background(), "/f", U8(dest_), n, sha);
    EXPECT_TRUE(err.Is(ErrDamaged)) << err.text();
    EXPECT_EQ(err.text(), "the downloaded file is damaged (size or checksum mismatch)");
    ExpectUntouched();
  }
  // Without a digest nothing is checked.
  ASSERT_FALSE(client_.DownloadFile(Context::Background(), "/f", U8(dest_), 1, ""));
  EXPECT_EQ(bm::testing::ReadFile(dest_), body_);
}

TEST_F(DownloadFileTest, ErrorStatusAndCancellationLeaveNothing) {
  // This path is not served, and the 404 must come back as an APIError, not as a damaged file.
  auto err = client_.DownloadFile(Context::Background(), "/missing", U8(dest_), 1, digest_);
  ASSERT_NE(AsAPIError(err), nullptr) << err.text();
  EXPECT_EQ(AsAPIError(err)->Status, 404);
  ExpectUntouched();

  // The body arrives in pieces; the download is cancelled once some of it is in.
  site_->ServeFile("/slow", body_, 4096, std::chrono::milliseconds(20));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The download blocks this thread, so another one cancels it. It takes its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    auto part = U8(dest_) + ".part";
    // Waits at most 500 times 5 ms, about 2.5 seconds, and then cancels anyway, so the test cannot
    // hang here if no data ever shows up.
    for (int i = 0; i < 500; i++) {
      std::error_code ec;
      // For a file that does not exist yet, file_size returns the largest possible value, which is
      // above 0, so the error code has to be checked as well. It is read second because the call
      // sets it.
      if (std::filesystem::file_size(part, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  err = client_.DownloadFile(ctx, "/slow", U8(dest_), static_cast<int64_t>(body_.size()), digest_);
  // Joined before any check, since destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_TRUE(err.Is(Canceled)) << err.text();
  ExpectUntouched();
}

}  // namespace
}  // namespace bm::cloud
