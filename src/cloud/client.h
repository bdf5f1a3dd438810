#pragma once
// The website client: a base URL, an optional device token and one shared
// HTTP connection pool whose TLS check trusts the website either through the
// system's roots or through built-in certificate pins. One generic JSON call
// and a wrapper per website operation sit on top, plus two downloads.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "cloud/http.h"
#include "uploadapi/device.h"
#include "uploadapi/stick.h"
#include "uploadapi/tasks.h"

namespace bm::cloud {

// A reply with a status the call does not take as success.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;  // the reply's error, or "server replied 404 Not Found"

  const std::string& Error() const { return Message; }
};

// The APIError an error carries along its chain, or nullptr.
const APIError* AsAPIError(const bm::Error& err);

// A downloaded file whose size or SHA-256 is not the one expected.
extern const bm::Error ErrDamaged;

// For callAuth without a request body or without a reply to read.
struct NoRecord {
  template <class V>
  void Fields(V&) {}
};
inline constexpr const NoRecord* kNoBody = nullptr;
inline constexpr NoRecord* kNoReply = nullptr;

// Bytes of a download, as they arrive.
using Sink = std::function<bm::Error(std::string_view chunk)>;

struct Downloaded {
  int64_t bytes = 0;
  crypto::Digest sha256{};
};

class Client {
 public:
  // A client without a token. Pins are unpadded base64url SHA-256 digests of
  // acceptable server certificates; empty ones are skipped.
  static Result<Client> New(std::string_view base_url, const std::vector<std::string>& pins,
                            http::Settings settings = {});

  std::string Base;
  std::string DeviceToken;
  std::chrono::nanoseconds MaxOffline{0};  // carried, not used here

  // A copy carrying the device token; copies share the connection pool.
  Client WithDevice(std::string_view token) const;
  // "Device " + the token, or empty without one.
  std::string deviceAuth() const;

  // One JSON call. body and reply may be null (kNoBody, kNoReply): no request
  // body is sent, the reply body is not read. The reply's first JSON value is
  // its record; a reply above 16 MiB is refused.
  template <class Req, class Rep>
  bm::Error callAuth(const Context& ctx, std::string_view method, std::string_view path,
                     std::string_view auth, const Req* body, Rep* reply) const {
    std::optional<std::string> encoded;
    if (body) encoded = json::Encode(*body);
    std::function<bm::Error(std::string_view)> decode;
    if (reply) decode = [reply](std::string_view text) { return json::DecodeFirst(text, *reply); };
    return call(ctx, method, path, auth, encoded, decode);
  }

  Result<uploadapi::RegisterResponse> Register(const Context& ctx,
                                               const uploadapi::RegisterRequest& req) const;
  Result<uploadapi::PollResponse> Poll(const Context& ctx, const uploadapi::PollRequest& req) const;
  Result<uploadapi::PollResponse> Enroll(const Context& ctx, std::string_view token) const;
  bm::Error ReportAssignment(const Context& ctx, std::string_view id, bool ok,
                             std::string_view message) const;
  bm::Error ReportDiagnostic(const Context& ctx, std::string_view id, bool ok,
                             std::string_view output, bool truncated) const;
  Result<std::vector<uploadapi::DriverSuggestion>> ReportMissing(
      const Context& ctx, const std::vector<uploadapi::MissingDevice>& devices) const;
  Result<uploadapi::ScanResponse> ReportScan(
      const Context& ctx, const std::vector<uploadapi::ScanDevice>& devices) const;
  Result<uploadapi::BMStickPlan> BMStick(const Context& ctx) const;

  // GET Base+path (with the device token when there is one); the body, which
  // needs status 200, goes to sink and into a SHA-256 at the same time.
  // Every path, here and in callAuth, must begin with a single "/" and hold
  // no "@" or backslash, so that one the website gave stays on its host.
  Result<Downloaded> Download(const Context& ctx, std::string_view path, const Sink& sink) const;
  // Download into dest + ".part", checked against the size and hexadecimal
  // SHA-256 (any letter case) when sha256 is not empty, then renamed to dest.
  bm::Error DownloadFile(const Context& ctx, std::string_view path, std::string_view dest,
                         int64_t size, std::string_view sha256) const;

 private:
  // The untyped call behind callAuth: decode gets the whole reply body.
  bm::Error call(const Context& ctx, std::string_view method, std::string_view path,
                 std::string_view auth, const std::optional<std::string>& body,
                 const std::function<bm::Error(std::string_view)>& decode) const;
  // One request to Base+path, behind call and Download. The body of a reply
  // whose status is accepted goes to sink; any other status is an APIError.
  // unsent says whether the error is a failure to send the request, which
  // each caller reports its own way.
  bm::Error exchange(const Context& ctx, std::string_view method, std::string_view path,
                     std::string_view auth, const std::optional<std::string>& body,
                     bool (*accepted)(int status), const http::BodySink& sink, bool* unsent) const;

  std::shared_ptr<http::Pool> http_;
};

}  // namespace bm::cloud
