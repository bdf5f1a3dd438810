/*
 * Answers HTTP requests for tests from scripted replies, scripted handlers or a small built-in
 * device registry. A request enters through Answer on a server thread, which records it and wakes
 * those waiting for it; Choose then picks the reply, and Send delays, stalls, drops or writes it.
 * The public methods read and change the state shared with those threads under one mutex, and one
 * condition variable signals new requests, released or queued polls and the stop. Handlers run
 * without the mutex, and waits give it up, so other requests go on meanwhile.
 */
#include "testing/fake_site.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "cloud/api_paths.h"
#include "testing/site_server.h"
#include "uploadapi/tasks.h"

namespace bm::testing {
namespace {

using std::chrono::milliseconds;

// Headers that cpp-httplib adds to each request for its handlers.
const std::set<std::string, std::less<>> kServerHeaders = {"remote_addr", "remote_port",
                                                           "local_addr", "local_port"};

struct ErrorBody {
  std::string Text;
  std::string Code;

  template <class V>
  void Fields(V& v) {
    // The tests compare the encoded text, in which error comes before code.
    v("error", Text);
    v("code", Code);
  }
};

Reply JSONReply(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

template <class R>
Reply RecordReply(const R& record) {
  return JSONReply(json::Encode(record));
}

Reply Failure(int status, std::string text, std::string code) {
  Reply r = RecordReply(ErrorBody{std::move(text), std::move(code)});
  r.status = status;
  return r;
}

Reply NotFound() { return Failure(404, "not found", "not_found"); }
Reply BadRequest() { return Failure(400, "bad request body", "bad_request"); }
Reply UnknownDevice() { return Failure(401, "unknown device", "unknown_device"); }

// path is prefix followed by an ID.
bool WithID(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix);
}

using Route = std::pair<std::string, std::string>;  // method, path

Route RouteOf(std::string_view method, std::string_view path) {
  return {std::string(method), std::string(path)};
}

}  // namespace

std::string Recorded::Header(std::string_view name) const {
  // Answer stores the names in lower case, so the name asked for is lowered too.
  auto it = headers.find(ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

// mu guards the fields declared after it. server is declared first and would by itself be
// destroyed last, after the mutex and the condition variable that its requests use, so the
// destructor of FakeSite resets it explicitly.
struct FakeSite::Impl {
  std::unique_ptr<SiteServer> server;

  mutable std::mutex mu;
  // A request has come, polls were released or queued, or the site stops.
  mutable std::condition_variable changed;
  std::string url;
  bool stopping = false;
  std::vector<Recorded> requests;
  std::map<Route, std::deque<Reply>> queued;
  std::map<Route, Handler> handlers;
  std::deque<uploadapi::PollResponse> polls;
  // A count and not a flag: each poll compares it with the value at its own arrival, so one
  // release ends all polls held then and nothing has to be reset for later ones.
  uint64_t releases = 0;  // ReleasePolls calls so far
  milliseconds poll_hold{0};
  std::map<std::string, Reply, std::less<>> files;
  std::optional<std::string> stick_plan;
  // The registry, by device token.
  int registered = 0;
  std::map<std::string, std::string, std::less<>> devices;  // device ID
  // An owner may be set for a token that is not registered yet; Register then reports it.
  std::map<std::string, std::string, std::less<>> owners;
  std::set<std::string, std::less<>> forgotten;

  bool Answer(const httplib::Request& req, httplib::Response& res) {
    Recorded rec{req.method, req.path, req.target, req.body, {}};
    for (const auto& [name, value] : req.headers) {
      std::string key = ToLower(name);
      if (kServerHeaders.contains(key)) continue;
      // A header sent twice is joined into one value: "a" and then "b" become "a, b".
      auto [it, fresh] = rec.headers.emplace(key, value);
      if (!fresh) it->second += ", " + value;
    }
    uint64_t released;  // a poll is held from its arrival on
    {
      std::lock_guard lock(mu);
      // The record and the release count are taken under one lock, so a poll that a test can see
      // in requests is ended by the next ReleasePolls even if it has not begun to wait. With
      // releases at 3, the poll keeps 3; the release makes it 4, and the wait in Poll ends at
      // once.
      requests.push_back(rec);
      released = releases;
    }
    changed.notify_all();
    return Send(Choose(rec, released), res);
  }

  // A queued reply, else the route's handler, else the built-in behaviour.
  Reply Choose(const Recorded& r, uint64_t released) {
    // Copied under the lock and called after it, because a handler may call the site, whose
    // methods take mu themselves, and std::mutex cannot be locked twice by one thread.
    Handler handler;
    {
      std::lock_guard lock(mu);
      const Route route = RouteOf(r.method, r.path);
      // A queue that has been used up stays in the map, so finding the route is not enough.
      if (auto q = queued.find(route); q != queued.end() && !q->second.empty()) {
        Reply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
      }
      if (auto h = handlers.find(route); h != handlers.end()) handler = h->second;
    }
    return handler ? handler(r) : BuiltIn(r, released);
  }

  Reply BuiltIn(const Recorded& r, uint64_t released) {
    if (r.method == "POST" && r.path == cloud::kRegisterPath) return Register(r);
    if (r.method == "GET") {
      // Files come before the device check, so they need no token.
      std::lock_guard lock(mu);
      if (auto f = files.find(r.path); f != files.end()) return f->second;
    }
    if (!r.path.starts_with(cloud::kSelfPath)) return NotFound();

    const std::string auth = r.Header("authorization");
    // "Device " is 7 characters and must match in letter case. Any other scheme leaves the token
    // empty, and since registered tokens look like "tok-1", an empty one is refused below.
    const std::string token = auth.starts_with("Device ") ? auth.substr(7) : std::string();
    {
      std::lock_guard lock(mu);
      if (!devices.contains(token) || forgotten.contains(token)) return UnknownDevice();
    }
    const std::string_view path = r.path;
    if (r.method == "GET") {
      if (path != cloud::kStickPath) return NotFound();
      std::lock_guard lock(mu);
      return stick_plan ? JSONReply(*stick_plan) : Failure(404, "no plan", "no_plan");
    }
    if (r.method != "POST") return NotFound();
    if (path == cloud::kPollPath) return Poll(r, token, released);
    if (path == cloud::kEnrollPath) return Enroll(r, token);
    // An ID has to follow the prefix: assignments/a1 gets 200, while assignments/ alone falls
    // through to 404.
    if (WithID(path, cloud::kAssignmentsPath) || WithID(path, cloud::kDiagnosticsPath) ||
        path == cloud::kFactsPath || path == cloud::kWrittenPath)
      return JSONReply("{}");
    if (path == cloud::kMissingPath) {
      uploadapi::MissingResponse none;
      // Makes the list present but empty, so that the answer is {"suggestions":[]}.
      none.Suggestions.emplace();
      return RecordReply(none);
    }
    if (path == cloud::kScanPath) return RecordReply(uploadapi::ScanResponse{});
    return NotFound();
  }

  Reply Register(const Recorded& r) {
    // The body is parsed only as a check; nothing in it affects the reply. A refused body uses up
    // no device number.
    if (!json::Parse<uploadapi::RegisterRequest>(r.body)) return BadRequest();
    std::lock_guard lock(mu);
    const int n = ++registered;
    uploadapi::RegisterResponse out;
    out.ID = fmt::format("dev-{}", n);
    out.Token = fmt::format("tok-{}", n);
    out.Code = fmt::format("CODE-{}", n);
    out.CodeDisplay = fmt::format("CODE {}", n);
    out.StatusURL = url + "/pc/" + out.ID;
    out.Owner = OwnerLocked(out.Token);
    devices[out.Token] = out.ID;
    return RecordReply(out);
  }

  Reply Poll(const Recorded& r, const std::string& token, uint64_t released) {
    auto req = json::Parse<uploadapi::PollRequest>(r.body);
    if (!req) return BadRequest();
    // Clamped so that the hold in milliseconds cannot overflow.
    const std::chrono::seconds wait(std::clamp<int64_t>(req->Wait, 0, 24 * 3600));
    std::unique_lock lock(mu);
    // The shorter limit counts: a wait of 25 seconds under a hold of 60 ends after 25, and a zero
    // in either answers at once. The condition is tested before waiting, so a reply queued or a
    // release made since the arrival is not missed.
    changed.wait_for(lock, std::min<milliseconds>(wait, poll_hold),
                     [&] { return stopping || releases != released || !polls.empty(); });
    uploadapi::PollResponse out;
    // One queued reply serves one poll. The notice wakes every held poll, the first to get mu
    // takes the reply, and the others find polls empty and wait on unless they were released.
    if (!polls.empty()) {
      out = std::move(polls.front());
      polls.pop_front();
    }
    if (out.Owner.empty()) out.Owner = OwnerLocked(token);
    return RecordReply(out);
  }

  Reply Enroll(const Recorded& r, const std::string& token) {
    auto req = json::Parse<uploadapi::EnrollRequest>(r.body);
    if (!req) return BadRequest();
    std::lock_guard lock(mu);
    uploadapi::PollResponse out;
    // Stored for the device as well as answered, so later polls name the same owner.
    out.Owner = owners[token] = "owner-of-" + req->Token;
    return RecordReply(out);
  }

  // The caller holds mu.
  std::string OwnerLocked(std::string_view token) const {
    auto it = owners.find(token);
    return it == owners.end() ? std::string() : it->second;
  }

  // Waits for d; false when the site stopped first.
  bool Sleep(milliseconds d) const {
    std::unique_lock lock(mu);
    // wait_for gives the value of the condition at its end, which is true only when the site is
    // stopping.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  // Fills res from reply; false to close the connection without a reply.
  bool Send(Reply reply, httplib::Response& res) {
    // The delay comes first, so it also applies to a reply that then stalls or drops.
    if (reply.delay > milliseconds(0) && !Sleep(reply.delay)) return false;
    if (reply.stall) {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return stopping; });
      return false;
    }
    if (reply.drop) return false;
    res.status = reply.status;
    if (reply.body.empty()) {
      if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
      return true;
    }
    // Through a provider, so that the body goes out as it is, never
    // compressed, in pieces when asked.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    // Without a chunk size the whole body is one piece. It is not empty here, so piece is at least
    // 1.
    const size_t piece = reply.chunk > 0 ? reply.chunk : body->size();
    // The server calls the provider after Send has returned, so the lambda shares ownership of the
    // body. Each call writes one piece: 10 bytes with a chunk of 4 go out as 4, 4 and 2.
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, piece, pause = reply.pause](size_t offset, size_t left,
                                                                      httplib::DataSink& sink) {
                               const size_t n = std::min(piece, left);
                               if (!sink.write(body->data() + offset, n)) return false;
                               // The pause follows each piece but the last. A stop during it gives
                               // false, which breaks the download off.
                               return n == left || pause <= milliseconds(0) || Sleep(pause);
                             });
    return true;
  }
};

namespace {

std::unique_ptr<FakeSite::Impl> Start(const TLSOptions* tls) {
  auto impl = std::make_unique<FakeSite::Impl>();
  // The address stays the same when the unique_ptr moves into the FakeSite, so the server's
  // callback can keep it.
  FakeSite::Impl* site = impl.get();
  // Requests that come before the address is known wait for it.
  std::lock_guard lock(site->mu);
  auto server = SiteServer::Start([site](const httplib::Request& req,
                                         httplib::Response& res) { return site->Answer(req, res); },
                                  tls);
  if (!server) {
    fmt::print(stderr, "fake site: {}\n", server.error());
    // The lock was declared after impl and so is released before impl is destroyed with its mutex.
    return nullptr;
  }
  site->server = std::move(*server);
  site->url = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", site->server->Port());
  return impl;
}

}  // namespace

FakeSite::FakeSite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeSite> FakeSite::HTTP() {
  auto impl = Start(nullptr);
  // The constructor is private, which rules out std::make_unique.
  return impl ? std::unique_ptr<FakeSite>(new FakeSite(std::move(impl))) : nullptr;
}

std::unique_ptr<FakeSite> FakeSite::HTTPS(const TLSOptions& tls) {
  auto impl = Start(&tls);
  return impl ? std::unique_ptr<FakeSite>(new FakeSite(std::move(impl))) : nullptr;
}

FakeSite::~FakeSite() {
  {
    // stopping is set before the server goes, because stalled requests, held polls and pauses wait
    // for it. It is set under mu so that a request between its check and its wait cannot miss the
    // notice.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.reset();
}

std::string FakeSite::URL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->url;
}

// Needs no lock: server is set before a FakeSite exists and changes only in its destructor.
int FakeSite::Port() const { return impl_->server->Port(); }

void FakeSite::Queue(std::string_view method, std::string_view path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  // Wakes nobody: the reply is for a request still to come, and a poll already held does not see
  // it. QueuePoll is the one that ends a held poll.
  impl_->queued[RouteOf(method, path)].push_back(std::move(reply));
}

void FakeSite::On(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[RouteOf(method, path)] = std::move(handler);
}

void FakeSite::QueuePoll(const uploadapi::PollResponse& reply) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->polls.push_back(reply);
  }
  impl_->changed.notify_all();
}

void FakeSite::ReleasePolls() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->releases++;
  }
  impl_->changed.notify_all();
}

void FakeSite::SetPollHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(impl_->mu);
  impl_->poll_hold = hold;
}

void FakeSite::ServeFile(std::string_view path, std::string bytes, size_t chunk,
                         std::chrono::milliseconds pause) {
  Reply r;
  r.body = std::move(bytes);
  r.content_type = "application/octet-stream";
  r.chunk = chunk;
  r.pause = pause;
  std::lock_guard lock(impl_->mu);
  impl_->files[std::string(path)] = std::move(r);
}

void FakeSite::SetStickPlan(const std::string& json) {
  std::lock_guard lock(impl_->mu);
  impl_->stick_plan = json;
}

void FakeSite::Forget(std::string_view token) {
  std::lock_guard lock(impl_->mu);
  // The device stays in the registry and keeps its owner; only its calls are refused. Nothing
  // takes a token out of this set again.
  impl_->forgotten.emplace(token);
}

void FakeSite::SetOwner(std::string_view token, std::string_view owner) {
  std::lock_guard lock(impl_->mu);
  impl_->owners[std::string(token)] = owner;
}

std::string FakeSite::OwnerOf(std::string_view token) const {
  std::lock_guard lock(impl_->mu);
  return impl_->OwnerLocked(token);
}

std::vector<Recorded> FakeSite::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Recorded> FakeSite::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const Recorded& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeSite::WaitForRequests(std::string_view path, size_t n,
                               std::chrono::milliseconds timeout) const {
  // n is a total since the site started, so requests that came before the call count too.
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const Recorded& r) { return r.path == path; })) >=
           n;
  });
}

}  // namespace bm::testing
