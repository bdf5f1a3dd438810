#include "cloud/client.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "cloud/api_paths.h"
#include "winsys/pending_file.h"

namespace bm::cloud {

const bm::Error ErrDamaged =
    bm::Error::New("the downloaded file is damaged (size or checksum mismatch)");

const APIError* AsAPIError(const bm::Error& err) { return err.As<APIError>(); }

namespace {

// An error reply is read only this far.
constexpr size_t kErrorBodyLimit = 65536;
// A record reply is held whole before it is decoded; the website's records
// are far smaller.
constexpr size_t kRecordBodyLimit = size_t{16} << 20;

// Ends the reading of an error reply once enough of it is in.
const bm::Error errEnough = bm::Error::New("error reply read far enough");
const bm::Error errTooLarge = bm::Error::New("the website's reply is larger than 16 MiB");

struct ErrorReply {
  std::string Error;
  std::string Code;

  template <class V>
  void Fields(V& v) {
    v("error", Error);
    v("code", Code);
  }
};

// The body sink of an error reply: keeps its first kErrorBodyLimit bytes.
http::BodySink keepErrorBody(std::string& body) {
  return [&body](std::string_view chunk) {
    body.append(chunk.substr(0, kErrorBodyLimit - body.size()));
    return body.size() < kErrorBodyLimit ? bm::Error() : errEnough;
  };
}

// The statuses that succeed: any below 300 for the JSON calls, only 200 for
// the downloads.
bool recordStatus(int status) { return status < 300; }
bool downloadStatus(int status) { return status == 200; }

// Paths come from the website too (an upgrade's address). Appended to the
// base, one that does not begin with a single "/" could name another host
// ("@host/", "//host/"), and some parsers take a backslash for a "/".
bm::Error checkPath(std::string_view path) {
  if (path.starts_with('/') && !path.starts_with("//") &&
      path.find_first_of("@\\") == std::string_view::npos)
    return {};
  return Errorf(
      "invalid website path {}: it must begin with a single \"/\" and hold no \"@\" or "
      "backslash",
      Quote(path));
}

bm::Error apiError(const http::Head& head, std::string_view body) {
  ErrorReply reply;
  (void)json::Decode(body, reply);  // a reply that is not such an object leaves both empty
  std::string message = reply.Error;
  if (message.empty()) {
    std::string_view reason = head.reason.empty() ? http::StatusText(head.status) : head.reason;
    message = reason.empty() ? fmt::format("server replied {}", head.status)
                             : fmt::format("server replied {} {}", head.status, reason);
  }
  return bm::Error::WithDetail(message, APIError{head.status, reply.Code, message});
}

}  // namespace

Result<Client> Client::New(std::string_view base_url, const std::vector<std::string>& pins,
                           http::Settings settings) {
  std::vector<http::Digest> digests;
  for (const std::string& pin : pins) {
    if (pin.empty()) continue;
    auto bytes = base64::DecodeURL(pin);
    if (!bytes || bytes->size() != 32) return Errorf("invalid certificate pin {}", Quote(pin));
    http::Digest d;
    std::copy(bytes->begin(), bytes->end(), d.begin());
    digests.push_back(d);
  }
  auto pool = http::Pool::New(std::move(digests), settings);
  if (!pool) return pool.error();
  Client c;
  c.Base = std::string(base_url);
  if (c.Base.ends_with('/')) c.Base.pop_back();
  c.http_ = std::move(*pool);
  return c;
}

Client Client::WithDevice(std::string_view token) const {
  Client c = *this;
  c.DeviceToken = std::string(token);
  return c;
}

std::string Client::deviceAuth() const {
  return DeviceToken.empty() ? std::string() : "Device " + DeviceToken;
}

bm::Error Client::exchange(const Context& ctx, std::string_view method, std::string_view path,
                           std::string_view auth, const std::optional<std::string>& body,
                           bool (*accepted)(int status), const http::BodySink& sink,
                           bool* unsent) const {
  *unsent = false;
  if (bm::Error err = checkPath(path)) return err;
  http::Request req{std::string(method), Base + std::string(path), {}, body};
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!auth.empty()) req.headers.emplace_back("Authorization", std::string(auth));

  http::Head head;
  std::string error_body;
  auto on_head = [&](const http::Head& h) -> http::BodySink {
    head = h;
    return accepted(h.status) ? sink : keepErrorBody(error_body);
  };
  bool arrived = false;
  bm::Error err = http_->Do(ctx, req, on_head, &arrived);
  if (!arrived) {
    *unsent = true;
    return err;
  }
  if (err && !err.Is(errEnough) && ctx.Done()) return ctx.Err();
  if (!accepted(head.status)) return apiError(head, error_body);
  return err;
}

bm::Error Client::call(const Context& ctx, std::string_view method, std::string_view path,
                       std::string_view auth, const std::optional<std::string>& body,
                       const std::function<bm::Error(std::string_view)>& decode) const {
  std::string text;
  http::BodySink sink = [&text](std::string_view chunk) {
    if (chunk.size() > kRecordBodyLimit - text.size()) return errTooLarge;
    text.append(chunk);
    return bm::Error();
  };
  // A reply that is not wanted is still read to its end: a transfer cut
  // short would close the connection that the next call could reuse.
  if (!decode) sink = [](std::string_view) { return bm::Error(); };
  bool unsent;
  if (bm::Error err = exchange(ctx, method, path, auth, body, recordStatus, sink, &unsent)) {
    // A request refused before it went out says so, not that the site is away.
    if (!unsent || err.Is(http::ErrUnsafeHeader)) return err;
    if (ctx.Done()) return ctx.Err();
    return Wrapf(err, "cannot reach {}: {}", Base, err);
  }
  return decode ? decode(text) : bm::Error();
}

Result<uploadapi::RegisterResponse> Client::Register(const Context& ctx,
                                                     const uploadapi::RegisterRequest& req) const {
  uploadapi::RegisterResponse reply;
  if (auto err = callAuth(ctx, "POST", kRegisterPath, "", &req, &reply)) return err;
  return reply;
}

Result<uploadapi::PollResponse> Client::Poll(const Context& ctx,
                                             const uploadapi::PollRequest& req) const {
  uploadapi::PollResponse reply;
  if (auto err = callAuth(ctx, "POST", kPollPath, deviceAuth(), &req, &reply)) return err;
  return reply;
}

Result<uploadapi::PollResponse> Client::Enroll(const Context& ctx, std::string_view token) const {
  uploadapi::EnrollRequest req{std::string(token)};
  uploadapi::PollResponse reply;
  if (auto err = callAuth(ctx, "POST", kEnrollPath, deviceAuth(), &req, &reply)) return err;
  return reply;
}

bm::Error Client::ReportAssignment(const Context& ctx, std::string_view id, bool ok,
                                   std::string_view message) const {
  uploadapi::AssignmentResult req{ok, std::string(message)};
  return callAuth(ctx, "POST", AssignmentPath(id), deviceAuth(), &req, kNoReply);
}

bm::Error Client::ReportDiagnostic(const Context& ctx, std::string_view id, bool ok,
                                   std::string_view output, bool truncated) const {
  uploadapi::DiagnosticResult req{ok, std::string(output), truncated};
  return callAuth(ctx, "POST", DiagnosticPath(id), deviceAuth(), &req, kNoReply);
}

Result<std::vector<uploadapi::DriverSuggestion>> Client::ReportMissing(
    const Context& ctx, const std::vector<uploadapi::MissingDevice>& devices) const {
  uploadapi::MissingReport req{devices};
  uploadapi::MissingResponse reply;
  if (auto err = callAuth(ctx, "POST", kMissingPath, deviceAuth(), &req, &reply)) return err;
  return std::move(reply.Suggestions).value_or(std::vector<uploadapi::DriverSuggestion>{});
}

Result<uploadapi::ScanResponse> Client::ReportScan(
    const Context& ctx, const std::vector<uploadapi::ScanDevice>& devices) const {
  uploadapi::ScanReport req{devices};
  uploadapi::ScanResponse reply;
  if (auto err = callAuth(ctx, "POST", kScanPath, deviceAuth(), &req, &reply)) return err;
  return reply;
}

Result<uploadapi::BMStickPlan> Client::BMStick(const Context& ctx) const {
  uploadapi::BMStickPlan reply;
  if (auto err = callAuth(ctx, "GET", kStickPath, deviceAuth(), kNoBody, &reply)) return err;
  return reply;
}

Result<Downloaded> Client::Download(const Context& ctx, std::string_view path,
                                    const Sink& sink) const {
  crypto::Sha256 hash;
  Downloaded got;
  auto hashed = [&](std::string_view chunk) {
    hash.Update(chunk);
    got.bytes += static_cast<int64_t>(chunk.size());
    return sink(chunk);
  };
  // A download's sending failure is its own error, unchanged.
  bool unsent;
  if (bm::Error err =
          exchange(ctx, "GET", path, deviceAuth(), std::nullopt, downloadStatus, hashed, &unsent))
    return err;
  got.sha256 = hash.Sum();
  return got;
}

bm::Error Client::DownloadFile(const Context& ctx, std::string_view path, std::string_view dest,
                               int64_t size, std::string_view sha256) const {
  // Dropped on any failure below, which removes the ".part" file.
  auto part = winsys::PendingFile::Create(dest);
  if (!part) return part.error();
  auto got = Download(ctx, path, [&](std::string_view chunk) { return part->file().Write(chunk); });
  if (!got) return got.error();
  if (bm::Error err = part->Finish()) return err;
  if (!sha256.empty() && (got->bytes != size || !EqualFold(crypto::Hex(got->sha256), sha256)))
    return ErrDamaged;
  // The rename replaces the destination in one step, so no moment passes
  // without a file there.
  return part->Commit();
}

}  // namespace bm::cloud
