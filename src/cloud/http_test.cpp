#include "cloud/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/openssl_ptr.h"
#include "base/text.h"
#include "cloud/connection_check.h"
#include "testing/fake_site.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/trusted_root.h"

namespace bm::cloud::http {
namespace {

using bm::testing::FakeSite;
using bm::testing::Reply;
using bm::testing::TLSOptions;
using std::chrono::milliseconds;

// The certificates that testdata/make-certs made for this build.
std::filesystem::path certPath(std::string_view name) {
  return std::filesystem::path(BM_BINARY_DIR) / "test-certs" / name;
}
std::string certFile(std::string_view name) { return bm::testing::ReadFile(certPath(name)); }

// Turns the base64url text of a .pin file into a digest. The length is compared before the copy
// because the digest has a fixed size and a longer pin would be written past its end. A bad pin is
// recorded as a failure, but ADD_FAILURE does not stop the test, so the caller still gets a digest
// and goes on.
Digest pinOf(std::string_view name) {
  auto bytes = base64::DecodeURL(TrimSpace(certFile(std::string(name) + ".pin")));
  Digest d{};
  if (bytes && bytes->size() == d.size())
    std::copy(bytes->begin(), bytes->end(), d.begin());
  else
    ADD_FAILURE() << "no pin for " << name;
  return d;
}

// The server presents the whole chain file, not the leaf alone, since a client needs the
// intermediate to get from the leaf to the root. Only RefusesServersBelowTLS12 passes a version.
TLSOptions serverTLS(std::string_view leaf, int max_version = 0) {
  std::string name(leaf);
  return {certFile(name + ".chain.pem"), certFile(name + ".key"), max_version};
}

// A pool that cannot be made is recorded as a failure that does not end the test, and the result
// is null. Callers therefore follow with ASSERT_TRUE(pool) before they use it.
std::shared_ptr<Pool> newPool(std::vector<Digest> pins = {}, Settings settings = {}) {
  auto pool = Pool::New(std::move(pins), settings);
  EXPECT_TRUE(pool) << pool.error().text();
  return pool ? *pool : nullptr;
}

// The body is optional: nullopt means that there is none, which is not the same as a body of no
// bytes.
Request get(std::string url) { return Request{"GET", std::move(url), {}, std::nullopt}; }

// What one transfer gave.
struct Outcome {
  Error err;
  // Tells a transfer that failed before the reply's head from one that failed after it; the error
  // alone does not show this.
  bool head_arrived = false;
  Head head;
  std::string body;
};

// Makes one transfer and collects all of it. The head handler stores the head and returns the
// sink, and the sink appends each chunk and returns an empty Error to ask for more. Both lambdas
// refer to the local result, so they are good only until Do returns.
Outcome fetch(Pool& pool, const Request& req, const Context& ctx = Context::Background()) {
  Outcome out;
  out.err = pool.Do(
      ctx, req,
      [&](const Head& head) -> BodySink {
        out.head = head;
        return [&](std::string_view chunk) {
          out.body.append(chunk);
          return Error();
        };
      },
      &out.head_arrived);
  return out;
}

using testing::ScopedEnv;

// A TCP port that takes connections but never reads or answers: the listening
// socket is bound, and the system completes the connections, but nothing
// accepts them.
class SilentPort {
 public:
  SilentPort() : port_(server_.bind_to_any_port("127.0.0.1")) {}
  // The library closes the socket only once it has listened.
  ~SilentPort() {
    // Listens for a moment only so that there is something to stop. The wait for is_running
    // matters: stop does nothing to a server that is not running yet, and the join would then
    // never return.
    std::thread listener([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    listener.join();
  }
  int Port() const { return port_; }

 private:
  // Must stay declared before port_: members are initialised in the order of declaration, and
  // port_ gets its value by binding this server.
  httplib::Server server_;
  int port_;
};

// Every test with TLS trusts the test root as a system root, from before its
// pools load the roots.
class HttpsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, and the root stays until the last test is over.
  // It thus outlives every pool that these tests build.
  static void SetUpTestSuite() { root_ = std::make_unique<TrustedTestRoot>(certPath("root.pem")); }
  static void TearDownTestSuite() { root_.reset(); }
  void SetUp() override {
    // A machine that does not let the test root be trusted says nothing about the code under test,
    // so the test is skipped, not failed. Skipping in SetUp also keeps the test's body from
    // running.
    if (!root_->Problem().empty()) GTEST_SKIP() << root_->Problem();
  }

  static inline std::unique_ptr<TrustedTestRoot> root_;
};

// DER bytes of the certificates in a PEM file.
CertChain derChain(std::string_view pem_name) {
  const std::string pem = certFile(pem_name);
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  CertChain chain;
  // The loop ends at the first read that gives no certificate. The certificates keep the order of
  // the file, which matters because verification takes the first one as the server's own.
  while (ossl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied out and
    // the buffer goes back through OPENSSL_free.
    int n = i2d_X509(cert.get(), &der);
    chain.emplace_back(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
  }
  return chain;
}

// Asks the system's roots directly, with no connection and no pins, so that a wrong verdict here
// can be told from a fault in the handshake. The roots are loaded inside the test, after the suite
// has made the test root trusted.
TEST_F(HttpsTest, SystemRootsVerify) {
  auto roots = SystemRoots::Load();
  ASSERT_TRUE(roots) << roots.error().text();
  struct Case {
    const char* chain_file;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost.chain.pem", "localhost", true},
      {"localhost.chain.pem", "other.example", false},
#ifndef _WIN32
      // Without its intermediate. Windows' chain engine remembers the
      // intermediates it has seen (and may fetch missing ones), so there the
      // leaf alone can verify.
      {"localhost.pem", "localhost", false},
#endif
      {"otherhost.chain.pem", "other.example", true},
      {"otherhost.chain.pem", "localhost", false},
      {"expired.chain.pem", "localhost", false},
      {"notyet.chain.pem", "localhost", false},
      {"selfsigned.chain.pem", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chain_file << " for " << c.host);
    CertChain chain = derChain(c.chain_file);
    ASSERT_FALSE(chain.empty());
    Error err = (*roots)->Verify(chain, c.host);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (!c.ok) {
      EXPECT_FALSE(err.text().empty());
    }
  }
}

// Makes a real handshake for each row. Together the rows fix three rules: a pin of the server's
// own certificate is enough whatever its name, dates or issuer; a pin of the intermediate does not
// count; and a server reached by IP address needs a pin even when its chain leads to a trusted
// root.
TEST_F(HttpsTest, ConnectionCheck) {
  const std::string untrusted = "untrusted server certificate: ";
  const std::string not_pinned =
      untrusted + "the server is reached by IP address and its certificate is not pinned";
  struct Case {
    const char* what;
    const char* leaf;  // the server's certificate
    const char* host;  // in the URL
    std::vector<const char*> pins;
    std::string want;          // empty: accepted; else the error or its beginning
    const char* posix_reason;  // the system's reason in the Linux build
  };
  const Case cases[] = {
      {"trusted for the host", "localhost", "localhost", {}, "", nullptr},
      {"trusted, for another host", "otherhost", "localhost", {}, untrusted, "hostname mismatch"},
      {"another host, pinned", "otherhost", "localhost", {"otherhost"}, "", nullptr},
      {"another host, intermediate pinned",
       "otherhost",
       "localhost",
       {"intermediate"},
       untrusted,
       "hostname mismatch"},
      {"self-signed", "selfsigned", "localhost", {}, untrusted, "self-signed certificate"},
      {"self-signed, pinned", "selfsigned", "localhost", {"localhost", "selfsigned"}, "", nullptr},
      {"expired", "expired", "localhost", {}, untrusted, "certificate has expired"},
      {"expired, pinned", "expired", "localhost", {"expired"}, "", nullptr},
      {"not yet valid", "notyet", "localhost", {}, untrusted, "certificate is not yet valid"},
      {"not yet valid, pinned", "notyet", "localhost", {"notyet"}, "", nullptr},
      {"IP address", "localhost", "127.0.0.1", {}, not_pinned, nullptr},
      {"IP address, intermediate pinned",
       "localhost",
       "127.0.0.1",
       {"intermediate"},
       not_pinned,
       nullptr},
      {"IP address, pinned", "localhost", "127.0.0.1", {"localhost"}, "", nullptr},
      {"IP address, self-signed pinned", "selfsigned", "127.0.0.1", {"selfsigned"}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own site and its own pool, so no connection accepted for an earlier row
    // can be used again.
    auto site = FakeSite::HTTPS(serverTLS(c.leaf));
    ASSERT_TRUE(site);
    std::vector<Digest> pins;
    for (const char* p : c.pins) pins.push_back(pinOf(p));
    auto pool = newPool(pins);
    ASSERT_TRUE(pool);
    Outcome got = fetch(*pool, get(fmt::format("https://{}:{}/nothing", c.host, site->Port())));
    if (c.want.empty()) {
      EXPECT_FALSE(got.err) << got.err.text();
      // The site has nothing at this path, so a 404 shows that the handshake passed and that the
      // request reached the server.
      EXPECT_EQ(got.head.status, 404);
      continue;
    }
    EXPECT_FALSE(got.head_arrived);
    // A row that wants more than the bare prefix names its whole error. The others end in the
    // system's own reason, which differs by platform and is checked below.
    if (c.want != untrusted) {
      EXPECT_EQ(got.err.text(), c.want);
      continue;
    }
#ifdef _WIN32
    // The wording is left to Windows here; the test asks only that some reason follows the prefix.
    EXPECT_TRUE(got.err.text().starts_with(untrusted)) << got.err.text();
    EXPECT_GT(got.err.text().size(), untrusted.size()) << got.err.text();
#else
    // A row whose error is just the prefix must name a posix_reason, since a null one cannot be
    // appended to a string. The expired row, for instance, wants "untrusted server certificate:
    // certificate has expired".
    EXPECT_EQ(got.err.text(), untrusted + c.posix_reason);
#endif
  }
}

// Given roots replace the system's: the system here trusts the test root, yet
// a pool given only another root refuses the site. The name is checked too.
TEST_F(HttpsTest, GivenRootsReplaceTheSystems) {
  struct Case {
    const char* what;
    const char* leaf;
    std::string roots;
    std::string want;  // empty: accepted
  };
  const std::string untrusted = "untrusted server certificate: ";
  const Case cases[] = {
      {"the test root", "localhost", certFile("root.pem"), ""},
      {"the test root among others", "localhost", certFile("selfsigned.pem") + certFile("root.pem"),
       ""},
      {"another root only", "localhost", certFile("selfsigned.pem"),
       untrusted + "unable to get local issuer certificate"},
      {"the test root, another host", "otherhost", certFile("root.pem"),
       untrusted + "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto site = FakeSite::HTTPS(serverTLS(c.leaf));
    ASSERT_TRUE(site);
    Settings settings;
    settings.roots_pem = c.roots;
    auto pool = newPool({}, settings);
    ASSERT_TRUE(pool);
    Outcome got = fetch(*pool, get(fmt::format("https://localhost:{}/nothing", site->Port())));
    if (c.want.empty()) {
      EXPECT_FALSE(got.err) << got.err.text();
      EXPECT_EQ(got.head.status, 404);
    } else {
      EXPECT_FALSE(got.head_arrived);
      // The reason is compared in full on every platform, unlike in ConnectionCheck, because given
      // roots are checked by OpenSSL and not by the system.
      EXPECT_EQ(got.err.text(), c.want);
    }
  }
}

// The first two texts hold no certificate at all. The third holds a good one followed by a damaged
// one and must be refused as a whole: a list that was silently cut short would later show up as
// servers refused for no visible reason.
TEST(GivenRoots, RefusesTextThatIsNotCertificates) {
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const std::string& pem :
       {std::string(), std::string("roots"), certFile("root.pem") + broken}) {
    SCOPED_TRACE(pem);
    auto roots = GivenRoots(pem);
    EXPECT_FALSE(roots);
  }
  Settings settings;
  // The same bad text must already fail when the pool is made, not at its first request.
  settings.roots_pem = "roots";
  EXPECT_FALSE(Pool::New({}, settings));
}

TEST_F(HttpsTest, RefusesServersBelowTLS12) {
  for (int max : {TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(::testing::Message() << "server's best version " << std::hex << max);
    auto site = FakeSite::HTTPS(serverTLS("localhost", max));
    ASSERT_TRUE(site);
    // With the certificate pinned, the protocol version is all that differs between the rounds.
    auto pool = newPool({pinOf("localhost")});
    ASSERT_TRUE(pool);
    Outcome got = fetch(*pool, get(fmt::format("https://localhost:{}/nothing", site->Port())));
    if (max == TLS1_1_VERSION) {
      EXPECT_TRUE(got.err);
      EXPECT_FALSE(got.head_arrived);
      // A version that is too old must be reported as a failed handshake, not as a fault of the
      // certificate.
      EXPECT_FALSE(got.err.text().starts_with("untrusted")) << got.err.text();
    } else {
      EXPECT_FALSE(got.err) << got.err.text();
      EXPECT_EQ(got.head.status, 404);
    }
  }
}

// The connection itself succeeds, because the system completes it, but the client's first TLS
// message is never answered. Of all the limits, only the one on the handshake can end this.
TEST_F(HttpsTest, HandshakeTimeLimit) {
  SilentPort silent;
  Settings settings;
  settings.tls_handshake_timeout = milliseconds(200);
  auto pool = newPool({}, settings);
  ASSERT_TRUE(pool);
  Outcome got = fetch(*pool, get(fmt::format("https://localhost:{}/", silent.Port())));
  EXPECT_EQ(got.err.text(), "TLS handshake timed out after 200ms");
  EXPECT_FALSE(got.head_arrived);
}

TEST(HttpPool, HeadAndBody) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  site->Queue("GET", "/page",
              Reply{.status = 404, .body = "no such page", .content_type = "text/plain"});
  std::string file(3'000'000, '\0');
  // The first term repeats every 256 bytes, and the second shifts the pattern by one every 1000,
  // so that lost or swapped pieces show. Byte 0 is 0, for example, while byte 100'000, the first
  // of the second piece, is 700'100 modulo 256, which is 196.
  for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>(i * 7 + i / 1000);
  site->ServeFile("/file", file, 100'000);
  auto pool = newPool();
  ASSERT_TRUE(pool);

  Outcome page = fetch(*pool, get(site->URL() + "/page"));
  // A 404 is a complete reply and so no error: Do reports failed transfers and leaves the status
  // to its caller.
  EXPECT_FALSE(page.err) << page.err.text();
  EXPECT_TRUE(page.head_arrived);
  EXPECT_EQ(page.head.status, 404);
  EXPECT_EQ(page.head.reason, "Not Found");
  EXPECT_EQ(page.body, "no such page");

  Outcome whole = fetch(*pool, get(site->URL() + "/file"));
  EXPECT_FALSE(whole.err) << whole.err.text();
  EXPECT_EQ(whole.head.status, 200);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
  // failure.
  EXPECT_TRUE(whole.body == file) << "got " << whole.body.size() << " bytes";
}

TEST(HttpPool, HeadHandlerDeclinesTheBody) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  // Slow enough that reading it would take minutes.
  site->ServeFile("/slow", std::string(1 << 20, 's'), 1024, milliseconds(100));
  auto pool = newPool();
  ASSERT_TRUE(pool);
  bool arrived = false;
  int heads = 0;
  Error err = pool->Do(
      Context::Background(), get(site->URL() + "/slow"),
      [&](const Head& head) -> BodySink {
        heads++;
        EXPECT_EQ(head.status, 200);
        // An empty sink declines the body, and Do then ends early and without an error. Reading on
        // would mean 1024 pieces of 1024 bytes, 100 ms apart, or about 102 seconds.
        return {};
      },
      &arrived);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(heads, 1);
}

TEST(HttpPool, SinkErrorStopsTheTransfer) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  site->ServeFile("/big", std::string(8 << 20, 'b'), 64 * 1024);
  auto pool = newPool();
  ASSERT_TRUE(pool);
  const Error full = Error::New("disk full");
  int chunks = 0;
  bool arrived = false;
  Error err = pool->Do(
      Context::Background(), get(site->URL() + "/big"),
      [&](const Head&) -> BodySink {
        return [&](std::string_view) {
          chunks++;
          // Do has to hand back this very error, so that callers can recognise it with Is, and
          // must not call the sink again. The body has 128 pieces of 64 KiB, so there would be
          // plenty more to deliver.
          return full;
        };
      },
      &arrived);
  EXPECT_TRUE(err.Is(full)) << err.text();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(chunks, 1);
}

TEST(HttpPool, RequestAsSent) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  auto pool = newPool();
  ASSERT_TRUE(pool);
  const std::string body = R"({"answer":42})";
  Request post{"POST",
               site->URL() + "/with-body",
               {{"Content-Type", "application/json"}, {"Authorization", "Device tok-1"}},
               body};
  // The site has no replies set up, so these requests get a 404, which fetch does not count as an
  // error. What matters is what the site recorded.
  EXPECT_FALSE(fetch(*pool, post).err);
  EXPECT_FALSE(fetch(*pool, Request{"POST", site->URL() + "/empty", {}, std::nullopt}).err);
  EXPECT_FALSE(fetch(*pool, get(site->URL() + "/get")).err);
  // More than a socket takes at once: the sending waits for room many times.
  std::string big(3'000'000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(fetch(*pool, Request{"POST", site->URL() + "/big", {}, big}).head.status, 404);

  auto with_body = site->Requests("/with-body");
  ASSERT_EQ(with_body.size(), 1u);
  EXPECT_EQ(with_body[0].method, "POST");
  EXPECT_EQ(with_body[0].body, body);
  EXPECT_EQ(with_body[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(with_body[0].Header("Authorization"), "Device tok-1");
  EXPECT_EQ(with_body[0].Header("Content-Length"), std::to_string(body.size()));
  // libcurl can add an Expect header on its own; none may reach the server.
  EXPECT_EQ(with_body[0].Header("Expect"), "");

  auto empty = site->Requests("/empty");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].method, "POST");
  // A POST without a body still has to state a length of zero, and it must not carry the form
  // content type that libcurl gives a POST by default.
  EXPECT_EQ(empty[0].Header("Content-Length"), "0");
  EXPECT_EQ(empty[0].Header("Content-Type"), "");

  auto large = site->Requests("/big");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_TRUE(large[0].body == big) << "got " << large[0].body.size() << " bytes";

  auto plain = site->Requests("/get");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].method, "GET");
  EXPECT_EQ(plain[0].Header("Content-Length"), "");
}

// Whoever built a header, a line break in it would end it and begin others
// of the sender's choosing; a NUL would cut it short.
TEST(HttpPool, HeadersThatWouldBreakTheirLineAreRefused) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  auto pool = newPool();
  ASSERT_TRUE(pool);
  const std::pair<std::string, std::string> headers[] = {
      {"Authorization", "Device tok\r\nX-Injected: yes"},
      {"Authorization", "Device tok\nX-Injected: yes"},
      {"Authorization", "Device tok\rX-Injected: yes"},
      {"Authorization", std::string("Device tok\0X", 12)},
      {"X-Injected: yes\r\nAuthorization", "Device tok"},
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(header.first + ": " + header.second);
    Request req{"POST", site->URL() + "/poll", {header}, "{}"};
    Outcome got = fetch(*pool, req);
    EXPECT_TRUE(got.err.Is(ErrUnsafeHeader)) << got.err.text();
    EXPECT_FALSE(got.head_arrived);
  }
  EXPECT_TRUE(site->Requests().empty());
  // A header of the printable kind still goes.
  EXPECT_FALSE(fetch(*pool, Request{"GET",
                                    site->URL() + "/x",
                                    {{"Authorization", "Device t\x7f\xc3\xa9"}},
                                    std::nullopt})
                   .err);
  EXPECT_EQ(site->Requests().size(), 1u);
}

// A bad URL does not disturb the pool; it comes back as the error of that one request, before
// there is any head.
TEST(HttpPool, InvalidURL) {
  auto pool = newPool();
  ASSERT_TRUE(pool);
  Outcome got = fetch(*pool, get("no scheme here"));
  EXPECT_TRUE(got.err);
  EXPECT_FALSE(got.head_arrived);
}

// Settings under which a stalled request waits for its reply for an hour:
// only a wake-up can end it sooner.
Settings patient() {
  Settings s;
  s.reply_header_timeout = std::chrono::hours(1);
  return s;
}

// Fetches on a thread of its own. A transfer that has not ended after a minute
// is taken as hanging: the site is stopped to end it, and the test fails.
Outcome fetchOrStop(Pool& pool, const Request& req, const Context& ctx,
                    std::unique_ptr<FakeSite>& site) {
  std::promise<Outcome> promise;
  std::future<Outcome> outcome = promise.get_future();
  std::thread fetcher([&] { promise.set_value(fetch(pool, req, ctx)); });
  if (outcome.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the transfer did not end";
    // Destroying the site ends the stalled connection, so that the join below can return. The
    // caller's pointer is null from here on and has to be checked before further use.
    site.reset();
  }
  // The thread refers to this function's locals and arguments, so it must be over before the
  // function returns.
  fetcher.join();
  return outcome.get();
}

TEST(HttpPool, CancelEndsAStalledRequest) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  site->Queue("GET", "/stall", Reply{.stall = true});
  auto pool = newPool({}, patient());
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the lambda its own copy of cancel, a structured binding, which not
  // every compiler lets a lambda capture by name.
  std::thread canceller([&, cancel = cancel] {
    // Once the site has the request, the client is waiting for the reply, so the cancel cannot
    // fall into the connecting.
    site->WaitForRequests("/stall", 1);
    // Past curl's own short timers, so that its wait is the long one.
    std::this_thread::sleep_for(milliseconds(500));
    cancel();
  });
  Outcome got = fetchOrStop(*pool, get(site->URL() + "/stall"), ctx, site);
  canceller.join();
  EXPECT_TRUE(got.err.Is(Canceled)) << got.err.text();
  EXPECT_FALSE(got.head_arrived);

  // The pool goes on working.
  ASSERT_TRUE(site);
  EXPECT_EQ(fetch(*pool, get(site->URL() + "/after")).head.status, 404);
}

TEST(HttpPool, CancelDuringTheBody) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  site->ServeFile("/slow", std::string(1 << 20, 's'), 1024, milliseconds(100));
  auto pool = newPool();
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool arrived = false;
  Error err = pool->Do(
      ctx, get(site->URL() + "/slow"),
      [&, cancel = cancel](const Head&) -> BodySink {
        // The sink is called after the head handler has returned, so it keeps its own copy of
        // cancel. It returns no error itself, which leaves the cancelled context as the only thing
        // that can stop the transfer.
        return [cancel](std::string_view) {
          cancel();
          return Error();
        };
      },
      &arrived);
  EXPECT_TRUE(err.Is(Canceled)) << err.text();
  EXPECT_TRUE(arrived);
}

TEST(HttpPool, ContextDeadline) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  site->Queue("GET", "/stall", Reply{.stall = true});
  auto pool = newPool({}, patient());
  ASSERT_TRUE(pool);
  // Past curl's own short timers, so that its wait is the long one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(600));
  Outcome got = fetchOrStop(*pool, get(site->URL() + "/stall"), ctx, site);
  // The context's deadline has its own error, distinct from the pool's limit on waiting for a
  // reply, which patient puts an hour away.
  EXPECT_TRUE(got.err.Is(DeadlineExceeded)) << got.err.text();
  cancel();
}

TEST(HttpPool, ReplyHeadTimeLimit) {
  Settings settings;
  settings.reply_header_timeout = milliseconds(300);
  auto pool = newPool({}, settings);
  ASSERT_TRUE(pool);

  SilentPort silent;
  Outcome silence = fetch(*pool, get(fmt::format("http://127.0.0.1:{}/", silent.Port())));
  EXPECT_EQ(silence.err.text(), "waiting for the reply timed out after 300ms");
  EXPECT_FALSE(silence.head_arrived);

  // The limit ends with the head: a body slower than it still arrives whole.
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  // Five pieces 150 ms apart take at least 600 ms, twice the limit of 300 ms. If the limit covered
  // the body too, this transfer would fail.
  site->ServeFile("/slow", std::string(5000, 's'), 1000, milliseconds(150));
  Outcome slow = fetch(*pool, get(site->URL() + "/slow"));
  EXPECT_FALSE(slow.err) << slow.err.text();
  EXPECT_EQ(slow.body.size(), 5000u);
}

// The pool's connections as the server sees them: by the client's port.
class PortRecorder {
 public:
  PortRecorder() {
    server_.Get("/x", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("x", "text/plain");
    });
    // Holds each request until two are in, so that two run at once.
    server_.Get("/pair", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Records the port directly because mu_ is already held; record would lock it a second time.
      ports_.push_back(req.remote_port);
      // The count at which this request's pair is complete. The first request makes the count 1
      // and waits for 2; the second makes it 2 and goes straight on, waking the first. The third
      // then waits for 4. The wait has a limit so that a request without a partner does not hang
      // the test.
      const int partner = ++pairs_ % 2 == 1 ? pairs_ + 1 : pairs_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pairs_ >= partner; });
      res.set_content("pair", "text/plain");
    });
    // Binding comes before the thread starts, so the port is known at once, and a connection made
    // before the server accepts waits in the system's queue.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The handlers use the mutex and the ports, so the server's thread must be over before the
  // members are destroyed.
  ~PortRecorder() {
    server_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<int> Ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ports_.push_back(req.remote_port);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> ports_;
  int pairs_ = 0;  // requests for /pair so far
};

// Two requests at once, each on its own connection; their client ports.
std::set<int> pair(Pool& pool, PortRecorder& server) {
  // Only what is recorded from here on belongs to this pair. After three earlier requests, for
  // example, the result is made of entries 3 and 4. Two requests over the same connection would
  // leave just one port in the set.
  const size_t before = server.Ports().size();
  std::thread other([&] { EXPECT_FALSE(fetch(pool, get(server.URL("/pair"))).err); });
  EXPECT_FALSE(fetch(pool, get(server.URL("/pair"))).err);
  other.join();
  auto ports = server.Ports();
  return std::set<int>(ports.begin() + before, ports.end());
}

TEST(HttpPool, KeepsConnectionsPerHost) {
  for (int kept : {2, 1}) {
    SCOPED_TRACE(::testing::Message() << kept << " kept");
    // Declared before the pool, so that the pool is destroyed first, while the server is still
    // running.
    PortRecorder server;
    Settings settings;
    settings.idle_per_host = kept;
    auto pool = newPool({}, settings);
    ASSERT_TRUE(pool);

    // One after another, these requests can all use a single connection, so the server must see
    // the same port three times.
    for (int i = 0; i < 3; i++) EXPECT_EQ(fetch(*pool, get(server.URL("/x"))).body, "x");
    std::vector<int> ports = server.Ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[0]);

    std::set<int> first = pair(*pool, server);
    ASSERT_EQ(first.size(), 2u);
    std::set<int> second = pair(*pool, server);
    ASSERT_EQ(second.size(), 2u);
    // When the first pair is done, the pool has two idle connections and may keep only the set
    // number. With 2, the second pair uses both again; with 1, it uses one and opens another, so
    // the two sets share one port.
    std::vector<int> reused;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                          std::back_inserter(reused));
    EXPECT_EQ(reused.size(), static_cast<size_t>(kept));
  }
}

TEST(HttpPool, ConcurrentUse) {
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(site);
  auto pool = newPool();
  ASSERT_TRUE(pool);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; t++) {
    // The thread's number is copied because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        Outcome got = fetch(*pool, get(fmt::format("{}/t{}/{}", site->URL(), t, i)));
        if (!got.err && got.head.status == 404) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with ten requests each, and each request has a path of its own.
  EXPECT_EQ(ok, 80);
}

TEST(HttpPool, ProxyFromTheEnvironment) {
  // The proxy: a site that answers the absolute URL a proxy is asked for.
  auto proxy = FakeSite::HTTP();
  auto site = FakeSite::HTTP();
  ASSERT_TRUE(proxy && site);
  const std::string distant = "http://far-away.example/thing";
  // For plain HTTP, a client sends a proxy the absolute URL in the request line, so the whole URL
  // serves as the path here. The name far-away.example never has to be resolved.
  proxy->On("GET", distant, [](const bm::testing::Recorded&) {
    return Reply{.body = "through the proxy", .content_type = "text/plain"};
  });
  // The variables are set before the pool is made and stay until the test ends. Those that could
  // change the result are cleared, so the machine's own proxy settings have no say.
  ScopedEnv http_proxy("HTTP_PROXY", proxy->URL());
  ScopedEnv https_proxy("HTTPS_PROXY", std::nullopt);
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  auto pool = newPool();
  ASSERT_TRUE(pool);

  Outcome via = fetch(*pool, get(distant));
  EXPECT_FALSE(via.err) << via.err.text();
  EXPECT_EQ(via.body, "through the proxy");
  EXPECT_EQ(proxy->Requests(distant).size(), 1u);

  // Loopback hosts are reached directly although NO_PROXY is not set: the site sees both requests
  // and the proxy's count stays at one.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Outcome direct = fetch(*pool, get(fmt::format("http://{}:{}/direct", host, site->Port())));
    EXPECT_EQ(direct.head.status, 404) << direct.err.text();
  }
  EXPECT_EQ(site->Requests("/direct").size(), 2u);
  EXPECT_EQ(proxy->Requests().size(), 1u);
}

TEST(HttpStatus, Texts) {
  EXPECT_EQ(StatusText(100), "Continue");
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  // Codes without a standard text give an empty string, whether they lie outside the valid range
  // or, like 299, within it.
  EXPECT_EQ(StatusText(0), "");
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(600), "");
}

}  // namespace
}  // namespace bm::cloud::http
