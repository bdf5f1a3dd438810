#pragma once
// A fake website for tests: real HTTP or HTTPS on 127.0.0.1 (cpp-httplib with
// OpenSSL), speaking the device API with a small built-in device registry,
// every reply scriptable, every request recorded.
//
// Built-in behaviour (until a script takes over a route):
//   POST /api/v1/devices                registers: id "dev-N", token "tok-N", code "CODE-N",
//                                       codeDisplay "CODE N", statusUrl URL()+"/pc/dev-N"
//   POST /api/v1/devices/self/...       needs "Authorization: Device <token>" of a registered,
//                                       not forgotten device, else 401 {"error":"unknown device",
//                                       "code":"unknown_device"}
//   .../self/poll                       holds the request up to min(wait, PollHold()) unless a
//                                       reply is queued with QueuePoll (before or during the
//                                       hold) or ReleasePolls() is called, then answers the
//                                       queued PollResponse or {} (with the device's owner when
//                                       the reply names none)
//   .../self/enroll                     sets the owner to "owner-of-<enrolment token>";
//                                       answers {"owner":…}
//   .../self/assignments/ID, /diagnostics/ID, /bm/facts, /bm/written
//                                       200 {}
//   .../self/missing, /self/scan        {"suggestions":[]}, {"missing":0,"updates":0}
//   GET /api/v1/devices/self/bm/stick   404 {"error":"no plan","code":"no_plan"} unless set
//   GET of a file added with ServeFile  200 with the bytes (optionally throttled), for anyone
//   anything else                       404 {"error":"not found","code":"not_found"}
// A registration, poll or enrolment whose body is not its record gets
// 400 {"error":"bad request body","code":"bad_request"}.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/api_paths.h"
#include "uploadapi/device.h"

namespace bm::testing {

struct Recorded {
  std::string method;
  std::string path;    // without the query, percent-escapes decoded
  std::string target;  // as it was sent: with the query, escapes kept
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string Header(std::string_view name) const;  // any letter case; empty when absent
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool stall = false;                  // never answer: hold the request until the site stops
  bool drop = false;                   // close the connection without any reply
  // For downloads: send the body in pieces of this size with this pause after
  // each (0: all at once).
  size_t chunk = 0;
  std::chrono::milliseconds pause{0};
};

struct TLSOptions {
  std::string cert_chain_pem;  // the server's certificate, then its intermediates
  std::string key_pem;         // the server's private key
  // Highest protocol the server offers: 0 = the library's best, else an
  // OpenSSL version constant such as TLS1_1_VERSION.
  int max_version = 0;
};

class FakeSite {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  // A site on http://127.0.0.1:<free port>, serving when this returns; null,
  // with the reason on stderr, when it cannot start.
  static std::unique_ptr<FakeSite> HTTP();
  // The same on https://, with certificate and key given as PEM text.
  static std::unique_ptr<FakeSite> HTTPS(const TLSOptions& tls);
  ~FakeSite();  // stops the server; stalled and held requests end

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const;

  // Scripts. A queued reply for (method, path) is used once, in order, before
  // a handler set with On, which comes before the built-in behaviour. Handlers
  // run on the server's threads (one per connection) and may call the site.
  void Queue(std::string_view method, std::string_view path, Reply reply);
  void On(std::string_view method, std::string_view path, Handler handler);
  // The next poll replies, in order (encoded as JSON, status 200).
  void QueuePoll(const uploadapi::PollResponse& reply);
  // Ends every poll that is being held, at once, with its normal reply: every
  // poll recorded so far counts as held.
  void ReleasePolls();
  // How long a poll may be held at most (default 0: answer at once).
  void SetPollHold(std::chrono::milliseconds hold);
  // Serves bytes at GET path with status 200 (chunk and pause as in Reply).
  void ServeFile(std::string_view path, std::string bytes, size_t chunk = 0,
                 std::chrono::milliseconds pause = {});
  // The plan that GET /api/v1/devices/self/bm/stick answers.
  void SetStickPlan(const std::string& json);

  // Registry.
  void Forget(std::string_view token);  // the device's next calls get 401
  void SetOwner(std::string_view token, std::string_view owner);
  std::string OwnerOf(std::string_view token) const;

  // Every request so far, in arrival order; or those for one path.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(std::string_view path) const;
  // Waits up to timeout until at least n requests for path have arrived.
  bool WaitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit FakeSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The API's paths that tests script most.
using cloud::kEnrollPath;
using cloud::kPollPath;
using cloud::kRegisterPath;

}  // namespace bm::testing
