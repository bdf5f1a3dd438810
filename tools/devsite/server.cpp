#include "server.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/openssl_ptr.h"
#include "cloud/api_paths.h"
#include "page.h"
#include "plan.h"
#include "release/manifest.h"
#include "winsys/file.h"

namespace bm::devsite {

namespace {

// Threads for connections: held polls each keep one, and browsers open
// several at once.
constexpr size_t kThreads = 32;
// 8 << 20 is 8,388,608 bytes. The HTTP library refuses a larger request body itself, before Handle
// sees it.
constexpr size_t kMaxBody = 8 << 20;

// Wraps the list so that /pcs.json is an object with the key "pcs" and not a bare array.
struct PCList {
  std::vector<PC> PCs;

  template <class V>
  void Fields(V& v) {
    v("pcs", PCs);
  }
};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

void SendJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

template <class R>
void SendRecord(httplib::Response& res, const R& record) {
  SendJSON(res, 200, json::Encode(record));
}

// The error reply of the device API, with the refusal's status and code.
void SendAPIError(httplib::Response& res, const Error& err) {
  // An error that carries no Refusal, such as a failed file read, goes out as status 500 with the
  // code "internal".
  const Refusal* r = err.As<Refusal>();
  const std::map<std::string, std::string> reply{{"error", err.text()},
                                                 {"code", r ? r->code : "internal"}};
  SendJSON(res, r ? r->status : 500, json::Encode(reply));
}

void SendPage(httplib::Response& res, int status, std::string html) {
  res.status = status;
  // The pages show a job as it runs, so the browser must not bring back a stored copy.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

// A field of a posted form; empty when absent.
std::string FormValue(const httplib::Request& req, const std::string& name) {
  // For an ordinary form the fields come from the body alone, not from the address. With another
  // content type the library's own parameters are used, which include the query string.
  const std::string type = req.get_header_value("Content-Type");
  if (!type.starts_with("application/x-www-form-urlencoded")) return req.get_param_value(name);
  std::multimap<std::string, std::string> fields;
  httplib::detail::parse_query_text(req.body, fields);
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// Turns a decoding failure into a 400 refusal, so that callers can hand the error straight to
// SendAPIError.
template <class R>
Result<R> ParseBody(const httplib::Request& req) {
  R record{};
  if (Error e = json::Decode(req.body, record))
    return Refuse(400, "bad_request", fmt::format("bad request body: {}", e));
  return record;
}

// A PC's view for people and scripts: everything but its token.
PC Shown(PC pc) {
  // The PC was passed by value, so clearing the token here leaves the caller's record as it was.
  pc.Token.clear();
  return pc;
}

}  // namespace

// The pin is the SHA-256 of the whole certificate in DER form, in URL-style base64. A renewed
// certificate therefore gets a new pin even when its key stays the same. If the file holds a
// chain, its first certificate counts.
Result<std::string> CertificatePin(const std::string& cert_pem) {
  ossl::BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!bio) return Error::New("cannot read the certificate");
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error::New("the certificate file holds no PEM certificate");
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer and returns its length. The bytes
  // are copied so that the buffer can be freed before hashing.
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Error::New("cannot encode the certificate");
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return base64::EncodeURL(crypto::Sha256::Of(bytes));
}

// The state shared by the request handlers, which run on several pool threads at once. The port,
// url and pin are set before the server's thread starts and are not changed afterwards, so reading
// them needs no lock; keep it so when adding fields. The store is declared before the server and
// so outlives it on destruction.
struct Site::Impl {
  Impl(std::string state_dir, const std::string& cert, const std::string& key, std::string releases)
      : store(std::move(state_dir)),
        server(cert.c_str(), key.c_str()),
        releases_dir(std::move(releases)) {}

  Store store;
  httplib::SSLServer server;
  const std::string releases_dir;
  std::thread thread;
  int port = 0;
  // Has no slash at the end: it is compared with Origin headers, and ReportAddress appends "/pc/"
  // to it.
  std::string url;
  std::string pin;
  bool stopped = false;
  std::atomic<bool> ended = false;  // the server's thread has returned

  void Handle(const httplib::Request& req, httplib::Response& res);
  void API(const httplib::Request& req, httplib::Response& res);
  void Device(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void Pages(const httplib::Request& req, httplib::Response& res);
  void Release(const std::string& path, httplib::Response& res);
  bool SameOrigin(const httplib::Request& req) const;
};

void Site::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  if (StartsWith(req.path, "/api/")) return API(req, res);
  Pages(req, res);
}

void Site::Impl::API(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // Registration comes before the token check, because a new PC has no token yet.
  if (path == cloud::kRegisterPath) {
    if (req.method != "POST") return SendAPIError(res, Refuse(405, "bad_method", "use POST"));
    auto body = ParseBody<uploadapi::RegisterRequest>(req);
    if (!body) return SendAPIError(res, body.error());
    auto reply = store.Register(*body, url);
    if (!reply) return SendAPIError(res, reply.error());
    return SendRecord(res, *reply);
  }
  // Device is reached only through this test, so a new device call outside these prefixes must be
  // added here as well. An unknown path gets its 404 before the token is looked at.
  const bool device_call = StartsWith(path, cloud::kSelfPath) ||
                           StartsWith(path, cloud::kReleasesPath) ||
                           path == cloud::kLatestReleasePath;
  if (!device_call) return SendAPIError(res, Refuse(404, "not_found", "not found"));

  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Device ";
  // 7 is the length of "Device ", so "Device abc" yields "abc". A missing header or another scheme
  // is passed on as an empty token.
  auto id = store.Authorize(StartsWith(auth, kScheme) ? std::string_view(auth).substr(7)
                                                      : std::string_view());
  if (!id) return SendAPIError(res, id.error());
  Device(*id, req, res);
}

// The ID comes from the token and not from the request's path or body, so a PC's calls act on its
// own record. In each branch the first step that fails sends its own error and ends the call.
void Site::Impl::Device(const std::string& id, const httplib::Request& req,
                        httplib::Response& res) {
  const std::string& path = req.path;
  const bool post = req.method == "POST";
  // Sends the 405 itself; a caller that gets false must return without writing another reply.
  auto want = [&](bool ok) {
    if (!ok) SendAPIError(res, Refuse(405, "bad_method", "wrong method"));
    return ok;
  };

  if (path == cloud::kPollPath) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::PollRequest>(req);
    if (!body) return SendAPIError(res, body.error());
    auto reply = store.Poll(id, *body);
    if (!reply) return SendAPIError(res, reply.error());
    return SendRecord(res, *reply);
  }
  if (path == cloud::kEnrollPath) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::EnrollRequest>(req);
    if (!body) return SendAPIError(res, body.error());
    auto reply = store.Enroll(id, body->Token);
    if (!reply) return SendAPIError(res, reply.error());
    return SendRecord(res, *reply);
  }
  if (path == cloud::kFactsPath) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::BMFacts>(req);
    if (!body) return SendAPIError(res, body.error());
    if (Error e = store.SetFacts(id, *body)) return SendAPIError(res, e);
    return SendJSON(res, 200, "{}");
  }
  if (path == cloud::kStickPath) {
    if (!want(req.method == "GET")) return;
    auto pc = store.Get(id);
    if (!pc) return SendAPIError(res, Refuse(401, "unknown_device", "unknown device"));
    // The plan is built afresh at each request from the PC's current choice and facts. If newer
    // facts no longer list the chosen download, this turns into a 404 refusal.
    auto plan = MakePlan(*pc, url);
    if (!plan) return SendAPIError(res, plan.error());
    return SendRecord(res, *plan);
  }
  if (path == cloud::kWrittenPath) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::BMWritten>(req);
    if (!body) return SendAPIError(res, body.error());
    if (Error e = store.SetWritten(id, *body)) return SendAPIError(res, e);
    return SendJSON(res, 200, "{}");
  }
  // This site sets no assignments or diagnostics, so a result is only
  // checked for its shape.
  if (StartsWith(path, cloud::kAssignmentsPath) && path.size() > cloud::kAssignmentsPath.size()) {
    // The size test above asks for something after the prefix, but that part is not compared with
    // anything.
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::AssignmentResult>(req);
    if (!body) return SendAPIError(res, body.error());
    return SendJSON(res, 200, "{}");
  }
  if (StartsWith(path, cloud::kDiagnosticsPath) && path.size() > cloud::kDiagnosticsPath.size()) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::DiagnosticResult>(req);
    if (!body) return SendAPIError(res, body.error());
    return SendJSON(res, 200, "{}");
  }
  if (path == cloud::kMissingPath) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::MissingReport>(req);
    if (!body) return SendAPIError(res, body.error());
    uploadapi::MissingResponse reply;
    reply.Suggestions.emplace();  // none known here: an empty list, not null
    return SendRecord(res, reply);
  }
  if (path == cloud::kScanPath) {
    if (!want(post)) return;
    auto body = ParseBody<uploadapi::ScanReport>(req);
    if (!body) return SendAPIError(res, body.error());
    return SendRecord(res, uploadapi::ScanResponse{});
  }
  if (path == cloud::kLatestReleasePath || StartsWith(path, cloud::kReleasesPath)) {
    if (!want(req.method == "GET")) return;
    return Release(path, res);
  }
  SendAPIError(res, Refuse(404, "not_found", "not found"));
}

// The releases folder is read at each request, so that a release signed
// while the site runs is served at once. The manifest goes out as it was
// signed, byte for byte; the file only under the manifest's version.
void Site::Impl::Release(const std::string& path, httplib::Response& res) {
  // One reply for three cases: no releases folder was set, it holds no manifest, or the version
  // asked for is not the manifest's.
  const Error none = Refuse(404, "not_found", "no such release");
  if (releases_dir.empty()) return SendAPIError(res, none);
  const std::string manifest_file = releases_dir + "/manifest.json";
  if (!winsys::FileExists(manifest_file)) return SendAPIError(res, none);
  auto text = winsys::ReadWholeFile(manifest_file);
  if (!text) return SendAPIError(res, text.error());
  if (path == cloud::kLatestReleasePath) return SendJSON(res, 200, std::move(*text));

  release::Manifest manifest;
  if (Error e = json::Decode(*text, manifest))
    return SendAPIError(res, Errorf("{}: {}", manifest_file, e));
  // The folder's release file has a fixed name without a version. If the manifest says 1.4, a
  // request for 1.3 must fail here, or the client would get 1.4 under the wrong name.
  if (path != cloud::ReleaseFilePath(manifest.Version)) return SendAPIError(res, none);
  const std::string file_path = releases_dir + "/" + std::string(cloud::kReleaseFileName);
  auto size = winsys::FileSize(file_path);
  if (!size) return SendAPIError(res, size.error());
  auto opened = winsys::File::Open(file_path);
  if (!opened) return SendAPIError(res, opened.error());
  // The provider owns the file; the server drops it when the reply ends.
  auto file = std::make_shared<winsys::File>(std::move(*opened));
  res.status = 200;
  // The library calls this after Release has returned, so the lambda must own the file and the
  // buffer. Each call sends at most 1 MiB from the given offset: with full reads, 2.5 MiB takes
  // three calls. The size read above is the length promised to the client.
  res.set_content_provider(*size, "application/octet-stream",
                           [file, buf = std::make_shared<std::vector<char>>(1 << 20)](
                               size_t offset, size_t length, httplib::DataSink& sink) {
                             auto n = file->ReadAt({reinterpret_cast<uint8_t*>(buf->data()),
                                                    std::min(length, buf->size())},
                                                   static_cast<int64_t>(offset));
                             // A file that shrank or cannot be read ends the reply short, which
                             // the client sees as a broken download.
                             if (!n || *n == 0) return false;
                             return sink.write(buf->data(), *n);
                           });
}

// A form post from a page of another site is refused; a post without an
// Origin header (a script, curl) is taken as it is.
bool Site::Impl::SameOrigin(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  return origin == url || origin == fmt::format("https://localhost:{}", port);
}

void Site::Impl::Pages(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // The library sends HEAD requests to the GET handlers, so they must count as reads here.
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (path == "/" && get) return SendPage(res, 200, FrontPage(store.All()));
  if (path == "/pcs.json" && get) {
    PCList list;
    for (PC& pc : store.All()) list.PCs.push_back(Shown(std::move(pc)));
    return SendJSON(res, 200, json::EncodeIndent(list));
  }
  constexpr std::string_view kPC = "/pc/";
  if (!StartsWith(path, kPC)) return SendPage(res, 404, RefusalPage("/", "There is no such page."));

  std::string rest = path.substr(kPC.size());
  std::string action;
  // "/pc/ab12/write" gives the ID "ab12" and the action "write". "/pc/ab12/" leaves the action
  // empty and shows the same page as "/pc/ab12".
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    action = rest.substr(slash + 1);
    rest.resize(slash);
  }
  bool as_json = false;
  // The ending is looked for only without an action: "/pc/ab12.json" becomes the ID "ab12" with 5
  // characters cut off.
  if (action.empty() && rest.ends_with(".json")) {
    as_json = true;
    rest.resize(rest.size() - 5);
  }
  const std::string& id = rest;
  const std::string page = "/pc/" + id;

  if (action.empty() && get) {
    auto pc = store.Get(id);
    if (!pc) return SendPage(res, 404, RefusalPage("/", "There is no such PC."));
    if (as_json) return SendJSON(res, 200, json::EncodeIndent(Shown(std::move(*pc))));
    return SendPage(res, 200, PCPage(*pc));
  }
  // A GET with an action ends here, so following a link cannot press a button. A POST without an
  // action goes on and is told there is no such button.
  if (req.method != "POST" || as_json)
    return SendPage(res, 404, RefusalPage("/", "There is no such page."));

  if (action == "report") {
    // The stick's scripts report here; the address is the PC's own.
    Error e = store.SetStage(id, FormValue(req, "stage"), FormValue(req, "disk"));
    // The caller is a script, so the answer is a line of plain text with the refusal's status
    // instead of a page.
    if (e) {
      const Refusal* r = e.As<Refusal>();
      res.status = r ? r->status : 500;
      res.set_content(e.text() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content("ok\n", "text/plain; charset=utf-8");
    return;
  }
  if (action != "write" && action != "restart")
    return SendPage(res, 404, RefusalPage(page, "There is no such button."));
  // Both buttons change the store, so this check has to stay ahead of the calls below.
  if (!SameOrigin(req))
    return SendPage(res, 403,
                    RefusalPage(page, "This button can only be pressed on its own page."));

  Error e;
  if (action == "write") {
    // An absent or empty field or "0" means no backup; any other value, such as "1" or "on", means
    // yes.
    const std::string backup = FormValue(req, "backup");
    e = store.ChooseStick(id, FormValue(req, "stick"), FormValue(req, "iso"),
                          !backup.empty() && backup != "0");
  } else {
    e = store.QueueRestart(id);
  }
  if (e) {
    const Refusal* r = e.As<Refusal>();
    return SendPage(res, r ? r->status : 500, RefusalPage(page, e.text()));
  }
  // After a 303 the browser fetches the page with GET, so reloading it does not send the form
  // again.
  res.status = 303;
  res.set_header("Location", page);
  res.set_content("", "text/plain");
}

Site::Site(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before Impl goes, since destroying a joinable std::thread ends the
// program.
Site::~Site() { Stop(); }

// The checks up to the port run before the thread exists, so their early returns have no thread to
// join.
Result<std::unique_ptr<Site>> Site::Start(const Options& options) {
  auto cert = winsys::ReadWholeFile(options.cert_file);
  if (!cert) return Wrapf(cert.error(), "reading {}: {}", options.cert_file, cert.error());
  auto pin = CertificatePin(*cert);
  if (!pin) return Wrapf(pin.error(), "{}: {}", options.cert_file, pin.error());

  // A mistyped folder would only show later as a release that is missing.
  std::error_code ec;
  // The form with ec reports an error as "not a folder" instead of throwing. An empty name is
  // allowed and means that no releases are served.
  if (!options.releases_dir.empty() && !std::filesystem::is_directory(options.releases_dir, ec))
    return Errorf("the releases folder {} is not there", options.releases_dir);

  auto impl = std::make_unique<Impl>(options.state_dir, options.cert_file, options.key_file,
                                     options.releases_dir);
  if (Error e = impl->store.Load()) return e;
  // The server's constructor cannot return an error, so a certificate and key that do not fit
  // together show up here.
  if (!impl->server.is_valid())
    return Errorf("cannot use the certificate {} with the key {}", options.cert_file,
                  options.key_file);
  impl->pin = *pin;

  httplib::Server& s = impl->server;
  // The server owns the pool created here and deletes it when it stops listening.
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  s.set_payload_max_length(kMaxBody);
  // An idle open connection keeps its pool thread, so a short wait frees it for others.
  s.set_keep_alive_timeout(2);
  // Moving the unique_ptr into the Site leaves Impl at the same address, so this pointer stays
  // valid in the handlers and the thread.
  Impl* self = impl.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->Handle(req, res);
  };
  s.Get(".*", handler);
  s.Post(".*", handler);

  // With port 0 the system picks a free one, which must be known before the URL is formed.
  if (options.port == 0) {
    impl->port = s.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return Error::New("cannot listen on 127.0.0.1");
  } else {
    if (!s.bind_to_port("127.0.0.1", options.port))
      return Errorf("cannot listen on 127.0.0.1:{}", options.port);
    impl->port = options.port;
  }
  // By name, as a real website is reached: clients check its certificate
  // for the name, and refuse one reached by address that they have not pinned.
  impl->url = fmt::format("https://localhost:{}", impl->port);
  impl->thread = std::thread([self] {
    // The result only says whether it served; Stop ends it either way.
    (void)self->server.listen_after_bind();
    // Lets the wait below end when listening fails, where is_running alone would stay false for
    // good.
    self->ended = true;
  });
  // Stop can end the server only once it runs.
  while (!s.is_running() && !impl->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (impl->ended) {
    impl->thread.join();
    return Error::New("the server stopped at once");
  }
  return std::unique_ptr<Site>(new Site(std::move(impl)));
}

int Site::Port() const { return impl_->port; }
std::string Site::URL() const { return impl_->url; }
const std::string& Site::Pin() const { return impl_->pin; }
// This is the live store the handlers use, and the reference is valid as long as the Site exists.
Store& Site::store() { return impl_->store; }

void Site::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // The store goes first because the join below waits for requests in progress, and a held poll is
  // one of them.
  impl_->store.Shutdown();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace bm::devsite
