#pragma once
// The HTTP layer under the website client: one connection pool, shared by
// every copy of a client and safe for concurrent use, whose TLS check is the
// client's own (the system's roots, or given ones, for the host name, else a
// pinned leaf certificate). libcurl with OpenSSL in both builds.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"

namespace bm::cloud::http {

// A certificate pin: the SHA-256 of a certificate.
using Digest = crypto::Digest;

// The pool's settings; the defaults are the product's.
struct Settings {
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds keep_alive{30'000};
  std::chrono::milliseconds tls_handshake_timeout{20'000};
  std::chrono::milliseconds reply_header_timeout{120'000};
  int idle_per_host = 16;
  // PEM text of the only roots a server's certificate may chain to; empty:
  // the system's trusted roots.
  std::string roots_pem;
};

struct Request {
  std::string method;  // "GET", "POST"
  std::string url;     // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no request body
};

// The identity of Do's refusal of a request whose header holds a CR, LF or
// NUL: sent, it would end the header early and start others.
extern const Error ErrUnsafeHeader;

// What arrived of a reply before its body.
struct Head {
  int status = 0;
  std::string reason;  // the status line's phrase ("Not Found"), empty when the server sent none
};

// The body's pieces, in order. An error stops the transfer and is what Do
// returns.
using BodySink = std::function<Error(std::string_view chunk)>;
// Called once when the reply's head is in; returns the body's sink, or an
// empty function to stop there without reading the body.
using HeadHandler = std::function<BodySink(const Head&)>;

class Pool {
 public:
  // pins: decoded SHA-256 digests of acceptable leaf certificates.
  static Result<std::shared_ptr<Pool>> New(std::vector<Digest> pins, Settings settings = {});
  virtual ~Pool() = default;

  // Sends the request and streams the reply. Returns success when the whole
  // body was delivered (or the head handler declined it), ErrUnsafeHeader
  // (nothing sent), the sink's error, the context's own error (Canceled,
  // DeadlineExceeded) once it has ended, or the transfer's failure. A failure
  // before the head arrived means the request could not be sent; head_arrived
  // tells the two apart.
  virtual Error Do(const Context& ctx, const Request& req, const HeadHandler& on_head,
                   bool* head_arrived = nullptr) = 0;
};

// "Not Found" for 404 and so on: the standard phrase of a status code, or
// empty for one without.
std::string_view StatusText(int status);

}  // namespace bm::cloud::http
