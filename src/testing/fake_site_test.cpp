/*
 * Tests the fake site through real connections: its built-in answers, scripted replies, held
 * polls, stopping, throttled downloads, recorded requests and TLS. Each test starts a site of its
 * own and talks to it with httplib clients, using async tasks where a request has to stay open
 * while the test acts. Such a test first waits until the site has recorded the request, and only
 * then releases it or stops the site. Upper time limits lie well below the hold or download that
 * they guard against, so a request that is not ended early fails them.
 */
#include "testing/fake_site.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/openssl_ptr.h"
#include "base/text.h"

namespace bm::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// A client that waits long enough for anything the site holds back.
httplib::Client Client(const FakeSite& site) {
  httplib::Client c(site.URL());
  c.set_read_timeout(seconds(60));
  return c;
}

httplib::Headers Device(const std::string& token) { return {{"Authorization", "Device " + token}}; }

// Registers a device and gives its token, or an empty string when there was no reply, another
// status or an unreadable body.
std::string Register(httplib::Client& c) {
  auto res = c.Post(std::string(kRegisterPath), R"({"app":"brindlemoor"})", "application/json");
  if (!res || res->status != 200) return "";
  auto reply = json::Parse<uploadapi::RegisterResponse>(res->body);
  return reply ? reply->Token : "";
}

// wait is in seconds. The doubled braces are fmt's escapes: a wait of 25 sends
// {"status":{"state":"idle"},"wait":25}.
httplib::Result Poll(httplib::Client& c, const std::string& token, int wait) {
  return c.Post(std::string(kPollPath), Device(token),
                fmt::format(R"({{"status":{{"state":"idle"}},"wait":{}}})", wait),
                "application/json");
}

const std::string kUnknownDevice = R"({"error":"unknown device","code":"unknown_device"})";

TEST(FakeSiteTest, RegistersDevicesAndAnswersTheirCalls) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->URL(), fmt::format("http://127.0.0.1:{}", site->Port()));
  auto c = Client(*site);

  // Two rounds show that the number goes up; the calls below use the second device, tok-2.
  for (int n : {1, 2}) {
    auto res = c.Post("/api/v1/devices", R"({"app":"brindlemoor","os":"x"})", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    auto reg = json::Parse<uploadapi::RegisterResponse>(res->body);
    ASSERT_TRUE(reg) << res->body;
    EXPECT_EQ(reg->ID, fmt::format("dev-{}", n));
    EXPECT_EQ(reg->Token, fmt::format("tok-{}", n));
    EXPECT_EQ(reg->Code, fmt::format("CODE-{}", n));
    EXPECT_EQ(reg->CodeDisplay, fmt::format("CODE {}", n));
    EXPECT_EQ(reg->StatusURL, fmt::format("{}/pc/dev-{}", site->URL(), n));
  }

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const std::string self = "/api/v1/devices/self/";
  // The cases run in order on one device. The first poll finds no owner and gets {}, the enrolment
  // with E7 sets one, and the next poll names it, so these three must keep their order.
  const Case cases[] = {
      {"POST", self + "poll", R"({"status":{"state":"idle"},"wait":0})", 200, "{}"},
      {"POST", self + "enroll", R"({"token":"E7"})", 200, R"({"owner":"owner-of-E7"})"},
      {"POST", self + "poll", R"({"status":{"state":"idle"}})", 200, R"({"owner":"owner-of-E7"})"},
      {"POST", self + "assignments/a1", R"({"ok":true})", 200, "{}"},
      {"POST", self + "diagnostics/d1", R"({"ok":true,"output":""})", 200, "{}"},
      {"POST", self + "bm/facts", "{}", 200, "{}"},
      {"POST", self + "bm/written", "{}", 200, "{}"},
      {"POST", self + "missing", R"({"devices":[]})", 200, R"({"suggestions":[]})"},
      {"POST", self + "scan", R"({"devices":[]})", 200, R"({"missing":0,"updates":0})"},
      {"GET", self + "bm/stick", "", 404, R"({"error":"no plan","code":"no_plan"})"},
      {"POST", self + "assignments/", "{}", 404, R"({"error":"not found","code":"not_found"})"},
      {"GET", self + "poll", "", 404, R"({"error":"not found","code":"not_found"})"},
      {"POST", self + "poll", "not json", 400,
       R"({"error":"bad request body","code":"bad_request"})"},
      {"GET", "/elsewhere", "", 404, R"({"error":"not found","code":"not_found"})"},
  };
  for (const Case& tc : cases) {
    httplib::Result res = tc.method == "GET"
                              ? c.Get(tc.path, Device("tok-2"))
                              : c.Post(tc.path, Device("tok-2"), tc.body, "application/json");
    // Ends the test when there is no reply, since the checks below read through res.
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res->body, tc.reply) << tc.method << " " << tc.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << tc.path;
  }
  EXPECT_EQ(site->OwnerOf("tok-2"), "owner-of-E7");
  // The enrolment of one device leaves the other without an owner.
  EXPECT_EQ(site->OwnerOf("tok-1"), "");

  // The plan goes out as the text given here, so the reply can be compared character by character.
  site->SetStickPlan(R"({"iso":{"name":"w.iso"}})");
  auto plan = c.Get("/api/v1/devices/self/bm/stick", Device("tok-2"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status, 200);
  EXPECT_EQ(plan->body, R"({"iso":{"name":"w.iso"}})");
}

TEST(FakeSiteTest, UnknownMissingAndForgottenTokensGet401) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  auto c = Client(*site);
  ASSERT_EQ(Register(c), "tok-1");
  ASSERT_EQ(Register(c), "tok-2");

  // Both tokens are valid, so each refusal is due to the header. The second entry names a token
  // never given out; the other four leave the site with an empty token, since the scheme is
  // missing, different, in the wrong letter case or followed by nothing.
  const httplib::Headers refused[] = {
      {},
      {{"Authorization", "Device tok-9"}},
      {{"Authorization", "Bearer tok-1"}},
      {{"Authorization", "device tok-1"}},
      {{"Authorization", "Device "}},
  };
  for (const auto& headers : refused) {
    auto res = c.Post(std::string(kPollPath), headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, kUnknownDevice);
  }

  site->Forget("tok-1");
  // A POST and a GET, because the device check comes before the site looks at either route. The
  // GET would otherwise get 404 for the plan that is not set.
  httplib::Result forgotten[] = {Poll(c, "tok-1", 0),
                                 c.Get("/api/v1/devices/self/bm/stick", Device("tok-1"))};
  for (const auto& res : forgotten) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, kUnknownDevice);
  }
  auto other = Poll(c, "tok-2", 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST(FakeSiteTest, QueuedRepliesComeOnceInOrderBeforeHandlersAndTheBuiltIn) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  auto c = Client(*site);
  // The handler puts a request header into its body, which shows below which request it answered.
  site->On("GET", "/x", [](const Recorded& r) {
    Reply reply;
    reply.status = 201;
    reply.body = "on " + r.Header("x-n");
    reply.content_type = "text/plain";
    return reply;
  });
  for (auto [status, body] : {std::pair{202, "first"}, {203, "second"}}) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    site->Queue("GET", "/x", reply);
  }
  // Another method is another route.
  site->Queue("POST", "/x", Reply{});

  // The first two requests use up the queue. The third and fourth reach the handler with X-N 3 and
  // 4, so it stays in place after one use.
  const std::pair<int, std::string> want[] = {
      {202, "first"}, {203, "second"}, {201, "on 3"}, {201, "on 4"}};
  int n = 1;
  for (const auto& [status, body] : want) {
    auto res = c.Get("/x", {{"X-N", std::to_string(n++)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
  }

  // A script takes a built-in route over, device check and all, for one reply.
  Reply down;
  down.status = 503;
  down.body = "";
  site->Queue("POST", std::string(kPollPath), down);
  // The token is not registered, so 503 shows that the queued reply came before the device check,
  // and the 401 afterwards that it served only once.
  auto scripted = Poll(c, "tok-none", 0);
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(scripted->body, "");
  auto builtin = Poll(c, "tok-none", 0);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->status, 401);

  // Queued polls come in order, with the device's owner unless they name one.
  const std::string token = Register(c);
  site->SetOwner(token, "acct");
  uploadapi::PollResponse restart;
  restart.Command = uploadapi::Command{"c1", "restart", ""};
  uploadapi::PollResponse owned;
  owned.Owner = "other";
  site->QueuePoll(restart);
  site->QueuePoll(owned);
  // The first queued reply names no owner and gets acct, the second keeps other, and the third
  // poll finds nothing queued and gets only the owner.
  const std::string polls[] = {R"({"owner":"acct","command":{"id":"c1","type":"restart"}})",
                               R"({"owner":"other"})", R"({"owner":"acct"})"};
  for (const std::string& body : polls) {
    auto res = Poll(c, token, 0);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, body);
  }
}

TEST(FakeSiteTest, PollsAreHeldUntilReleasedQueuedOrTheirWaitEnds) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  auto c = Client(*site);
  const std::string token = Register(c);
  // Longer than any wait asked below, so the request's own wait sets the limit.
  site->SetPollHold(seconds(60));

  // No hold at all without a wait; the request's wait when it is shorter.
  auto t = Clock::now();
  ASSERT_TRUE(Poll(c, token, 0));
  EXPECT_LT(Since(t), seconds(5));
  t = Clock::now();
  ASSERT_TRUE(Poll(c, token, 1));
  // Leaves 50 milliseconds of room below the full second.
  EXPECT_GE(Since(t), milliseconds(950));
  EXPECT_LT(Since(t), seconds(10));

  // Two polls held at once both end with ReleasePolls.
  auto held = [&] {
    return std::async(std::launch::async, [&] {
      // Each task has a client of its own, because two polls have to be open at the same time.
      auto own = Client(*site);
      return Poll(own, token, 25);
    });
  };
  auto first = held();
  auto second = held();
  // The two polls above and the two held ones make 4. Without this wait the release could come
  // before a poll had arrived, and that poll would then stay held.
  ASSERT_TRUE(site->WaitForRequests(kPollPath, 4));
  // The poll was recorded but has not been answered, so it is really being held.
  EXPECT_EQ(first.wait_for(milliseconds(200)), std::future_status::timeout);
  site->ReleasePolls();
  for (auto* f : {&first, &second}) {
    // Checked before get, which would otherwise block until the poll ends by itself.
    ASSERT_EQ(f->wait_for(seconds(10)), std::future_status::ready);
    auto res = f->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{}");
  }

  // A reply queued during the hold ends it.
  auto third = held();
  // The fifth poll must have arrived first, so that the reply is queued during its hold and not
  // before it.
  ASSERT_TRUE(site->WaitForRequests(kPollPath, 5));
  uploadapi::PollResponse cmd;
  cmd.Command = uploadapi::Command{"c2", "write-usb", "stick:backup"};
  site->QueuePoll(cmd);
  ASSERT_EQ(third.wait_for(seconds(10)), std::future_status::ready);
  auto res = third.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"command":{"id":"c2","type":"write-usb","arg":"stick:backup"}})");
}

TEST(FakeSiteTest, StalledAndHeldRequestsEndWhenTheSiteGoes) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  auto c = Client(*site);
  const std::string token = Register(c);
  site->SetPollHold(seconds(60));
  Reply stall;
  stall.stall = true;
  site->Queue("GET", "/stall", stall);

  // This task keeps c busy until the site goes, so the held poll below makes a client of its own.
  auto stalled = std::async(std::launch::async, [&c] { return c.Get("/stall"); });
  auto held = std::async(std::launch::async, [&] {
    auto own = Client(*site);
    return Poll(own, token, 25);
  });
  // Both requests must be in before the site goes: they are what the stop has to end, and the
  // second task still reads site to make its client.
  ASSERT_TRUE(site->WaitForRequests("/stall", 1));
  ASSERT_TRUE(site->WaitForRequests(kPollPath, 1));
  EXPECT_EQ(stalled.wait_for(milliseconds(200)), std::future_status::timeout);

  const auto t = Clock::now();
  site.reset();
  // Far less than the 25 seconds that the poll asked for, so the stop and not the wait has ended
  // it.
  EXPECT_LT(Since(t), seconds(5));
  ASSERT_EQ(stalled.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_FALSE(stalled.get());  // no reply at all
  // Only the end of the poll is checked, not whether its reply still came through.
  ASSERT_EQ(held.wait_for(seconds(5)), std::future_status::ready);
}

TEST(FakeSiteTest, DroppedAndDelayedReplies) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  auto c = Client(*site);
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/before"));  // the dropped request comes on a used connection
  Reply drop;
  drop.drop = true;
  site->Queue("GET", "/d", drop);
  Reply late;
  late.body = "late";
  late.delay = milliseconds(300);
  site->Queue("GET", "/d", late);

  // Takes the first queued reply, the drop; the request after it gets the late one.
  auto dropped = c.Get("/d");
  EXPECT_FALSE(dropped);
  EXPECT_NE(dropped.error(), httplib::Error::Success);

  const auto t = Clock::now();
  auto delayed = c.Get("/d");
  ASSERT_TRUE(delayed);
  EXPECT_GE(Since(t), milliseconds(300));
  EXPECT_EQ(delayed->body, "late");
  auto after = c.Get("/d");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  // The dropped, the delayed and the 404 request. A client that quietly sent the dropped one again
  // would make it 4 and would have used up the late reply.
  EXPECT_EQ(site->Requests("/d").size(), 3u);
}

TEST(FakeSiteTest, ThrottledDownloadArrivesInPieces) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  auto c = Client(*site);
  std::string bytes(64 * 1024, '\0');
  // Each block of 256 bytes is the one before it plus 1, modulo 256, so all 256 blocks differ and
  // a lost or swapped one shows. Byte 0 is 0 and byte 256 is 1; byte 1 is 7 and byte 257 is 8.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + i / 256);
  site->ServeFile("/whole", bytes);
  // 64 KiB in pieces of 16 KiB makes 4 pieces with 3 pauses between them.
  site->ServeFile("/slow", bytes, 16 * 1024, milliseconds(150));

  auto whole = c.Get("/whole");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  // The length is known to the client in advance, although the body comes from a provider.
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(bytes.size()));

  // When each byte arrived: the pieces come with the pauses between them.
  std::string got;
  std::vector<Clock::time_point> arrival;
  auto res = c.Get("/slow", [&](const char* data, size_t n) {
    got.append(data, n);
    // resize gives the present time to the new bytes only, so arrival[i] stays the time byte i
    // came, however the client splits the data.
    arrival.resize(got.size(), Clock::now());
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(got, bytes);
  for (size_t piece = 1; piece < 4; piece++) {
    // The first byte of a piece: for piece 1 it is byte 16384, which must come a pause later than
    // byte 16383. The check asks for 100 of the 150 milliseconds, as the client may see the
    // earlier byte late.
    const size_t first = piece * 16 * 1024;
    EXPECT_GE(arrival[first] - arrival[first - 1], milliseconds(100)) << piece;
  }

  // A client that gives up halfway does not hold the server up.
  site->ServeFile("/endless", bytes, 1024, milliseconds(200));
  // Returning false gives up at the first data. The whole download would take 64 pieces and 63
  // pauses of 200 milliseconds, about 12.6 seconds, which is more than the 5 allowed for the stop
  // below.
  auto cancelled = c.Get("/endless", [](const char*, size_t) { return false; });
  EXPECT_FALSE(cancelled);
  auto next = c.Get("/whole");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, bytes);
  const auto t = Clock::now();
  site.reset();
  EXPECT_LT(Since(t), seconds(5));
}

TEST(FakeSiteTest, RecordsEveryRequestBeforeAnsweringIt) {
  auto site = FakeSite::HTTP();
  ASSERT_NE(site, nullptr);
  // The handler asks the site for its requests, which would block if the site called it with its
  // mutex held. The count of 1 shows that a request is recorded before it is answered.
  site->On("GET", "/count", [&site](const Recorded&) {
    Reply r;
    r.body = std::to_string(site->Requests("/count").size());
    return r;
  });
  auto c = Client(*site);
  c.set_keep_alive(true);
  // Sent without a token, so it gets 401 but is recorded all the same. The query must not show up
  // in path.
  auto posted = c.Post("/api/v1/devices/self/bm/facts?x=1", {{"X-Mixed-Case", "Value"}},
                       R"({"build":1})", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 401);
  auto counted = c.Get("/count");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, "1");

  auto all = site->Requests();
  ASSERT_EQ(all.size(), 2u);
  const Recorded& r = all[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/devices/self/bm/facts");
  EXPECT_EQ(r.body, R"({"build":1})");
  EXPECT_EQ(r.headers.at("x-mixed-case"), "Value");
  EXPECT_EQ(r.Header("X-MIXED-CASE"), "Value");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "");
  for (const auto& [name, value] : r.headers) {
    EXPECT_EQ(name, ToLower(name));
    // The address and port entries that httplib adds for its handlers are not headers the client
    // sent, so they must be left out.
    EXPECT_EQ(name.find("remote"), std::string::npos) << name;
  }
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(site->Requests("/count").size(), 1u);
  EXPECT_TRUE(site->Requests("/none").empty());

  // Nothing asks for this path yet, so the wait has to run out and give false.
  EXPECT_FALSE(site->WaitForRequests("/later", 1, milliseconds(50)));
  // The request starts after a pause, so the wait below normally begins before it arrives and has
  // to be woken by it. The thread uses site and is joined before the test ends.
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(50));
    auto own = Client(*site);
    own.Get("/later");
  });
  EXPECT_TRUE(site->WaitForRequests("/later", 1));
  later.join();
}

// A key and certificate made here: a CA and a server certificate that it signed.
using ossl::BioPtr;
using ossl::KeyPtr;
using ossl::X509Ptr;

KeyPtr NewKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Makes a certificate for key, signed with issuer_key. A null issuer makes it self-signed: it then
// names itself as issuer, and issuer_key must be its own key.
X509Ptr NewCert(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  // The CA gets serial 1 and the certificate it signs gets 2, so the two differ within a chain.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer ? 2 : 1);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Reads the certificate's own subject when it is self-signed, so the subject has to be set
  // before this.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  // Comes last because the signature covers the fields above; a change after it would make the
  // signature invalid.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

template <class Write>
std::string Pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied out before bio goes.
  return std::string(data, static_cast<size_t>(n));
}

TLSOptions ServerTLS() {
  KeyPtr ca_key = NewKey(), key = NewKey();
  X509Ptr ca = NewCert("Test CA", ca_key.get(), nullptr, ca_key.get());
  X509Ptr leaf = NewCert("127.0.0.1", key.get(), ca.get(), ca_key.get());
  TLSOptions tls;
  // The server's own certificate comes first and its issuer after it, the order that TLSOptions
  // asks for.
  tls.cert_chain_pem = Pem([&](BIO* b) {
    PEM_write_bio_X509(b, leaf.get());
    PEM_write_bio_X509(b, ca.get());
  });
  tls.key_pem = Pem([&](BIO* b) {
    // No cipher and no password: the key is written as plain PEM.
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return tls;
}

// What the last TLS handshake of a test client agreed on.
std::atomic<int> handshake_version{0};
// The number of certificates the server sent. On the client's side OpenSSL counts the server's own
// among them, so a certificate with its CA gives 2.
std::atomic<int> handshake_chain{0};

void NoteHandshake(const SSL* ssl, int where, int) {
  // OpenSSL calls this at many points of a handshake; only at its end is the version settled.
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  handshake_version = SSL_version(ssl);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  handshake_chain = chain ? sk_X509_num(chain) : 0;
}

// A client that takes any certificate and allows protocols from min_version.
std::unique_ptr<httplib::SSLClient> TLSClient(const FakeSite& site, int min_version) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", site.Port());
  c->enable_server_certificate_verification(false);
  SSL_CTX* ctx = c->ssl_context();
  SSL_CTX_set_min_proto_version(ctx, min_version);
  // OpenSSL 3 allows protocols below TLS 1.2 only at security level 0, so without this the TLS 1.1
  // handshake would fail on the client's side.
  if (min_version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_info_callback(ctx, NoteHandshake);
  return c;
}

TEST(FakeSiteTest, ServesHTTPSWithItsChainAndUpToItsHighestProtocol) {
  const TLSOptions tls = ServerTLS();
  auto site = FakeSite::HTTPS(tls);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->URL(), fmt::format("https://127.0.0.1:{}", site->Port()));
  auto c = TLSClient(*site, TLS1_2_VERSION);
  c->set_keep_alive(true);
  // Cleared so that a value left by an earlier handshake cannot satisfy the check.
  handshake_version = 0;
  auto res = c->Post(std::string(kRegisterPath), "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Neither side sets an upper limit here, so they agree on the newest protocol.
  EXPECT_EQ(handshake_version, TLS1_3_VERSION);
  EXPECT_EQ(handshake_chain, 2);
  // A throttled body and a dropped connection come through TLS as well.
  std::string bytes(40000, 'b');
  site->ServeFile("/f", bytes, 8192, milliseconds(10));
  auto file = c->Get("/f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, bytes);
  Reply drop;
  drop.drop = true;
  site->Queue("GET", "/d", drop);
  EXPECT_FALSE(c->Get("/d"));
  // The site goes on serving after the drop. Any reply will do, and this one is the built-in 404.
  EXPECT_TRUE(c->Get("/d"));

  for (int max : {TLS1_1_VERSION, TLS1_2_VERSION}) {
    TLSOptions limited = tls;
    limited.max_version = max;
    auto old = FakeSite::HTTPS(limited);
    ASSERT_NE(old, nullptr);
    // Refused by a client that wants more than the site offers...
    auto modern = TLSClient(*old, max + 1);
    // OpenSSL's version constants follow one another, so max + 1 is TLS 1.2 for a site limited to
    // 1.1, and TLS 1.3 for one limited to 1.2.
    EXPECT_FALSE(modern->Get("/")) << max;
    // ...and served at the highest protocol to one that takes it.
    handshake_version = 0;
    auto res = TLSClient(*old, TLS1_1_VERSION)->Get("/");
    ASSERT_TRUE(res) << max << " " << httplib::to_string(res.error());
    // A 404 is enough: it shows that the handshake worked and the request reached the site.
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(handshake_version, max);
  }

  TLSOptions wrong = tls;
  // ServerTLS makes new keys at each call, so this key does not belong to the certificate kept in
  // wrong, and the site must refuse to start.
  wrong.key_pem = ServerTLS().key_pem;  // a key of another certificate
  EXPECT_EQ(FakeSite::HTTPS(wrong), nullptr);
  wrong.cert_chain_pem = "not a certificate";
  EXPECT_EQ(FakeSite::HTTPS(wrong), nullptr);
}

}  // namespace
}  // namespace bm::testing
