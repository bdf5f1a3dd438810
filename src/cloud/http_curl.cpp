// The connection pool over libcurl. Each pooled connection is a multi handle
// with its one easy handle: the multi keeps the connection alive between
// transfers, and a transfer's wait can be woken from another thread when its
// context ends. Idle connections are kept per origin, so one taken for a host
// comes with a connection to it.

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <map>
#include <mutex>

#include "base/text.h"
#include "cloud/connection_check.h"
#include "cloud/http.h"
#include "cloud/proxy.h"

namespace bm::cloud::http {

namespace {

using Clock = std::chrono::steady_clock;

// The bound of a wait with no time limit running: sockets, curl's own timers
// and wake-ups all end it sooner.
constexpr std::chrono::milliseconds kIdleWait{60'000};
// The bound while the request's body goes out. Windows tells that a socket
// can take more bytes by an event that can go missing (under Wine it does), so
// a send is retried this often.
constexpr std::chrono::milliseconds kSendingWait{20};

// What every connection of a pool reads; fixed once the pool is made.
struct Config {
  std::vector<Digest> pins;
  Settings settings;
  std::unique_ptr<Roots> roots;
  ProxyConfig proxy;
};

// Wakes a connection's wait from the thread that ends a context. A
// cancellation may come late, even after the connection is gone, so the
// connection detaches it first.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void Wake() {
    std::lock_guard lock(mu_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* multi_;
};

// The origin of a URL.
struct Target {
  std::string scheme;
  std::string host;  // an IPv6 address without its brackets
  int port = 0;

  std::string Key() const { return fmt::format("{}://{}:{}", scheme, host, port); }
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Headers = std::unique_ptr<curl_slist, SlistFree>;

Result<Target> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Error::New("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0))
    return Errorf("invalid URL {}: {}", Quote(url), curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return false;
    out = text;
    curl_free(text);
    return true;
  };
  Target t;
  std::string port;
  if (!part(CURLUPART_SCHEME, 0, t.scheme) || !part(CURLUPART_HOST, 0, t.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port))
    return Errorf("invalid URL {}", Quote(url));
  if (t.host.starts_with('[') && t.host.ends_with(']'))
    t.host = t.host.substr(1, t.host.size() - 2);
  std::from_chars(port.data(), port.data() + port.size(), t.port);
  return t;
}

// "HTTP/1.1 404 Not Found"
Head parseStatusLine(std::string_view line) {
  Head head;
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return head;
  std::string_view rest = line.substr(space + 1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), head.status);
  if (ec != std::errc()) return head;
  head.reason = std::string(TrimSpace(rest.substr(end - rest.data())));
  return head;
}

// Sets options, keeping the first failure.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  Options& operator()(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (first_ == CURLE_OK) first_ = rc;
    return *this;
  }
  CURLcode Result() const { return first_; }

 private:
  CURL* easy_;
  CURLcode first_ = CURLE_OK;
};

// Every header is one line of the request: a CR or LF would end it early, and
// curl's list of lines ends at a NUL.
Error checkHeaders(const Request& req) {
  for (const auto& [name, value] : req.headers)
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Wrapf(ErrUnsafeHeader, "refusing the request header {}: it holds a CR, LF or NUL",
                   Quote(name));
  return {};
}

bool hasHeader(const Request& req, std::string_view name) {
  for (const auto& [n, v] : req.headers)
    if (EqualFold(n, name)) return true;
  return false;
}

// One connection of the pool and the transfer running on it, one at a time.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Make(const Config& config) {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    if (!multi || !easy) {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
      return Error::New("cannot start a transfer: out of memory");
    }
    return std::unique_ptr<Connection>(new Connection(config, multi, easy));
  }

  ~Connection() {
    waker_->Detach();
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  Error Do(const Context& ctx, const Request& req, const Target& target, const HeadHandler& on_head,
           bool* head_arrived) {
    t_ = Transfer{};
    t_.on_head = &on_head;
    t_.body_size = req.body ? static_cast<curl_off_t>(req.body->size()) : 0;
    t_.started = Clock::now();
    Headers headers;
    Error err = prepare(req, target, headers);
    if (!err) err = run(ctx);
    if (head_arrived) *head_arrived = t_.head;
    return err;
  }

 private:
  // The transfer in progress; the callbacks fill it in.
  struct Transfer {
    const HeadHandler* on_head = nullptr;
    curl_off_t body_size = 0;
    Head pending;  // the status line being read
    BodySink sink;
    bool declined = false;  // the head handler wanted no body
    Error sink_error;
    Error tls_error;  // why the connection check refused the server
    // Where the transfer is, for its time limits.
    Clock::time_point started;
    std::optional<Clock::time_point> tls_started;  // the latest TLS handshake began
    std::optional<Clock::time_point> ready;        // connected (or reused); request going out
    std::optional<Clock::time_point> sent;         // the whole request went out
    bool head = false;                             // the reply's head is in
  };

  Connection(const Config& config, CURLM* multi, CURL* easy)
      : config_(config), multi_(multi), easy_(easy), waker_(std::make_shared<Waker>(multi)) {}

  Error prepare(const Request& req, const Target& target, Headers& headers) {
    const Settings& s = config_.settings;
    // Options of the previous transfer must not carry over; the connection does.
    curl_easy_reset(easy_);
    errors_[0] = '\0';
    const std::string proxy = config_.proxy.For(target.scheme, target.host, target.port);
    const long keep_alive = static_cast<long>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(s.keep_alive).count()));

    // curl's defaults of no redirects and no overall time limit stay.
    Options set(easy_);
    set(CURLOPT_URL, req.url.c_str())(CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as built: a ".." in it (an ID the website gave) is the
    // server's to read, not curl's to climb out of its place with.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1})(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errors_);
    set(CURLOPT_TCP_KEEPALIVE, 1L)(CURLOPT_TCP_KEEPIDLE, keep_alive);
    set(CURLOPT_TCP_KEEPINTVL, keep_alive);
    // The proxy is ours to choose; "" keeps curl from reading the environment.
    set(CURLOPT_PROXY, proxy.c_str())(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // TLS: 1.2 at least, and the connection check in place of curl's. The
    // check finds the roots itself, so curl loads none; and every new
    // connection gets the whole check, so no session is resumed.
    for (CURLoption o : {CURLOPT_SSLVERSION, CURLOPT_PROXY_SSLVERSION})
      set(o, long{CURL_SSLVERSION_TLSv1_2});
    for (CURLoption o : {CURLOPT_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYPEER}) set(o, 1L);
    for (CURLoption o : {CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYHOST}) set(o, 0L);
    for (CURLoption o :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
      set(o, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Connection::onTLS)(CURLOPT_SSL_CTX_DATA, this);

    set(CURLOPT_PREREQFUNCTION, &Connection::onReady)(CURLOPT_PREREQDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Connection::onHeader)(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Connection::onBody)(CURLOPT_WRITEDATA, this);

    auto add = [&](const std::string& line) {
      // The list's head stays the same once there is one.
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (!headers) headers.reset(head);
    };
    for (const auto& [name, value] : req.headers) add(name + ": " + value);
    // A request that may carry a body always says how long it is, even when
    // empty; curl's own content type and 100-continue wait stay out.
    if (req.body || (req.method != "GET" && req.method != "HEAD")) {
      set(CURLOPT_POST, 1L)(CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
      set(CURLOPT_POSTFIELDSIZE_LARGE, t_.body_size);
      if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!hasHeader(req, "Content-Type")) add("Content-Type:");
      add("Expect:");
    } else if (req.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    if (set.Result() != CURLE_OK) return Error::New(curl_easy_strerror(set.Result()));
    return {};
  }

  Error run(const Context& ctx) {
    if (Error err = ctx.Err()) return err;
    if (CURLMcode rc = curl_multi_add_handle(multi_, easy_)) return multiError(rc);
    Error err = loop(ctx);
    // Mid-transfer this also closes the socket; the handles stay usable.
    curl_multi_remove_handle(multi_, easy_);
    return err;
  }

  Error loop(const Context& ctx) {
    std::shared_ptr<Waker> waker = waker_;
    Context::Registration wake = ctx.OnCancel([waker] { waker->Wake(); });
    for (;;) {
      int running = 0;
      if (CURLMcode rc = curl_multi_perform(multi_, &running)) return multiError(rc);
      if (running == 0) return finished();
      noteSent();
      auto now = Clock::now();
      auto limit = timeLimit();
      if (limit && now >= limit->first) return Error::New(limit->second);
      const bool sending = t_.ready && !t_.sent;
      auto wait = limit     ? std::chrono::ceil<std::chrono::milliseconds>(limit->first - now)
                  : sending ? kSendingWait
                            : kIdleWait;
      if (CURLMcode rc =
              curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr))
        return multiError(rc);
      if (Error err = ctx.Err()) return err;
    }
  }

  Error finished() {
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (t_.sink_error) return t_.sink_error;
    if (t_.declined || result == CURLE_OK) return {};
    if (t_.tls_error) return t_.tls_error;
    return Error::New(errors_[0] ? std::string(errors_) : curl_easy_strerror(result));
  }

  static Error multiError(CURLMcode rc) { return Error::New(curl_multi_strerror(rc)); }

  // Once the connection is up, the request has gone out when curl has sent
  // all of its body.
  void noteSent() {
    if (!t_.ready || t_.sent) return;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (uploaded >= t_.body_size) t_.sent = Clock::now();
  }

  // The limit running now and its error text: setting up the connection,
  // then the TLS handshake, then the wait for the reply's head once the
  // request is out. Sending the request and reading the body have none.
  std::optional<std::pair<Clock::time_point, std::string>> timeLimit() const {
    const Settings& s = config_.settings;
    auto text = [](std::string_view what, std::chrono::milliseconds d) {
      return fmt::format("{} timed out after {}", what, FormatDuration(d));
    };
    if (t_.head || (t_.ready && !t_.sent)) return std::nullopt;
    if (t_.sent)
      return std::pair(*t_.sent + s.reply_header_timeout,
                       text("waiting for the reply", s.reply_header_timeout));
    if (t_.tls_started)
      return std::pair(*t_.tls_started + s.tls_handshake_timeout,
                       text("TLS handshake", s.tls_handshake_timeout));
    return std::pair(t_.started + s.connect_timeout, text("connecting", s.connect_timeout));
  }

  static CURLcode onTLS(CURL*, void* ssl_ctx, void* user) {
    auto* conn = static_cast<Connection*>(user);
    Transfer& t = conn->t_;
    t.tls_started = Clock::now();
    t.ready.reset();
    t.sent.reset();
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &Connection::verify, conn);
    return CURLE_OK;
  }

  // OpenSSL's whole verification of the server, replaced by ours.
  static int verify(X509_STORE_CTX* store, void* user) {
    auto* conn = static_cast<Connection*>(user);
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // curl names the host it connects to (the URL's or the proxy's) unless
    // that is an IP address.
    const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    std::optional<std::string_view> server_name;
    if (sni) server_name = sni;
    const Config& config = conn->config_;
    Error err = CheckConnection(peerChain(store), server_name, config.pins,
                                [&](const CertChain& chain, std::string_view host) {
                                  return config.roots->Verify(chain, host);
                                });
    if (!err) return 1;
    conn->t_.tls_error = err;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  // The certificates the server sent, its own first.
  static CertChain peerChain(X509_STORE_CTX* store) {
    CertChain chain;
    auto add = [&](X509* cert) {
      unsigned char* der = nullptr;
      int n = i2d_X509(cert, &der);
      if (n <= 0) return;
      chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    };
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) return chain;
    add(leaf);
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(sent); i++) {
        X509* cert = sk_X509_value(sent, i);
        if (X509_cmp(cert, leaf) != 0) add(cert);
      }
    }
    return chain;
  }

  static int onReady(void* user, char*, char*, int, int) {
    Transfer& t = static_cast<Connection*>(user)->t_;
    t.ready = Clock::now();
    t.sent.reset();
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Transfer& t = static_cast<Connection*>(user)->t_;
    const size_t n = size * count;
    std::string_view line(data, n);
    if (t.head) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      t.pending = parseStatusLine(line);
    } else if (line == "\r\n" || line == "\n") {
      if (t.pending.status < 200) return n;  // an interim reply; the real one follows
      t.head = true;
      t.sink = (*t.on_head)(t.pending);
      if (!t.sink) {
        t.declined = true;
        return 0;  // stops the transfer
      }
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    Transfer& t = static_cast<Connection*>(user)->t_;
    const size_t n = size * count;
    if (n == 0) return 0;
    if (Error err = t.sink(std::string_view(data, n))) {
      t.sink_error = err;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  const Config& config_;
  CURLM* multi_;
  CURL* easy_;
  std::shared_ptr<Waker> waker_;
  Transfer t_;
  char errors_[CURL_ERROR_SIZE] = {};  // curl's message of a failure
};

class CurlPool final : public Pool {
 public:
  explicit CurlPool(std::unique_ptr<Config> config) : config_(std::move(config)) {}

  Error Do(const Context& ctx, const Request& req, const HeadHandler& on_head,
           bool* head_arrived) override {
    if (head_arrived) *head_arrived = false;
    if (Error err = checkHeaders(req)) return err;
    auto target = parseURL(req.url);
    if (!target) return target.error();
    const std::string key = target->Key();
    std::unique_ptr<Connection> conn = take(key);
    if (!conn) {
      auto made = Connection::Make(*config_);
      if (!made) return made.error();
      conn = std::move(*made);
    }
    Error err = conn->Do(ctx, req, *target, on_head, head_arrived);
    give(key, std::move(conn));
    return err;
  }

 private:
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }

  // Keeps the connection for the next transfer to its origin, or closes it (outside
  // the lock) when enough are kept.
  void give(const std::string& key, std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu_);
      auto& kept = idle_[key];
      if (kept.size() < static_cast<size_t>(std::max(0, config_->settings.idle_per_host))) {
        kept.push_back(std::move(conn));
        return;
      }
    }
    conn.reset();
  }

  std::unique_ptr<Config> config_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

Result<std::unique_ptr<Roots>> loadRoots(const Settings& settings) {
  if (!settings.roots_pem.empty()) return GivenRoots(settings.roots_pem);
  auto system = SystemRoots::Load();
  if (!system) return system.error();
  return std::unique_ptr<Roots>(std::move(*system));
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::New(std::vector<Digest> pins, Settings settings) {
  // Once per process, before any thread uses curl.
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return Errorf("cannot start libcurl: {}", curl_easy_strerror(started));
  auto roots = loadRoots(settings);
  if (!roots) return roots.error();
  auto config = std::make_unique<Config>(
      Config{std::move(pins), settings, std::move(*roots), ProxyConfig::FromEnvironment()});
  return std::shared_ptr<Pool>(std::make_shared<CurlPool>(std::move(config)));
}

}  // namespace bm::cloud::http
