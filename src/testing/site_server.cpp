#include "testing/site_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <list>
#include <string>
#include <thread>

#include "base/openssl_ptr.h"
#include "testing/fake_site.h"
#include "testing/tcp.h"

namespace bm::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting connection looks whether the server is stopping.
constexpr milliseconds kSlice{20};
// How long a request may go without any progress on its connection.
constexpr milliseconds kStuckLimit = std::chrono::seconds(30);

using ossl::BioPtr;
using ossl::KeyPtr;
using ossl::SslCtxPtr;
using ossl::SslPtr;
using ossl::X509Ptr;

int Clamp(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

// The oldest error on this thread's OpenSSL queue, which is emptied.
std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  return text;
}

BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), Clamp(pem.size())));
}

Result<SslCtxPtr> MakeContext(const TLSOptions& tls) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("tls context: {}", SslError());

  BioPtr certs = MemoryBio(tls.cert_chain_pem);
  X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
    return Errorf("server certificate: {}", SslError());
  while (X509Ptr next{PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), next.get()) != 1)
      return Errorf("intermediate certificate: {}", SslError());
  }
  ERR_clear_error();  // the end of the PEM text is queued as an error

  BioPtr key_pem = MemoryBio(tls.key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return Errorf("server key: {}", SslError());

  if (tls.max_version != 0) {
    bool ok = SSL_CTX_set_max_proto_version(ctx.get(), tls.max_version) == 1;
    if (tls.max_version < TLS1_2_VERSION) {
      // OpenSSL 3 offers a protocol older than TLS 1.2 only when it is the
      // lowest allowed and at security level 0.
      ok = ok && SSL_CTX_set_min_proto_version(ctx.get(), tls.max_version) == 1 &&
           SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") == 1;
    }
    if (!ok) return Errorf("tls version {:#x}: {}", tls.max_version, SslError());
  }
  // Writes on non-blocking sockets go out as far as they can.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// cpp-httplib's server, its request parser and router serving connections
// that we accept.
class Host : public httplib::Server {
 public:
  // Reads one request from strm and answers it; false when the connection
  // is over. last asks the client to close the connection.
  bool Process(httplib::Stream& strm, bool last, bool& closed) {
    return process_request(strm, last, closed, nullptr);
  }
  tcp::Socket Listener() const { return static_cast<tcp::Socket>(svr_sock_.load()); }
  // cpp-httplib's body writers stop once the server has no listening socket.
  void ForgetListener() { svr_sock_ = INVALID_SOCKET; }
};

struct Connection {
  Connection(tcp::Socket sock, int peer_port) : sock(sock), peer_port(peer_port) {}

  tcp::Socket sock;
  int peer_port;
  bool dropped = false;  // the handler wants no reply sent; own thread only
  std::atomic<bool> finished{false};
  std::thread thread;
};

// The connection served on this thread, for the handler's way back.
thread_local Connection* current = nullptr;

// The bytes of one connection, plain or through TLS, for cpp-httplib. Every
// wait ends when the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, SSL* ssl, const std::atomic<bool>& stopping, int local_port)
      : c_(c), ssl_(ssl), stopping_(stopping), local_port_(local_port) {}

  bool Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!AwaitTls(r)) return false;
    }
  }

  // Waits, with no time limit, for the next request to begin.
  bool AwaitRequest() const {
    if (Pending()) return true;
    while (!stopping_) {
      int r = tcp::Wait(c_.sock, false, kSlice);
      if (r != 0) return r > 0;
    }
    return false;
  }

  bool is_readable() const override {
    return Pending() || tcp::Wait(c_.sock, false, milliseconds(0)) > 0;
  }
  bool is_writable() const override {
    return !c_.dropped && tcp::Wait(c_.sock, true, milliseconds(0)) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, ptr, Clamp(size));
        if (r > 0) return r;
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
        if (!AwaitTls(r)) return -1;
      } else if (Pending()) {
        const size_t n = std::min(size, in_end_ - in_pos_);
        std::copy_n(in_.data() + in_pos_, n, ptr);
        in_pos_ += n;
        return static_cast<ssize_t>(n);
      } else {
        auto r = tcp::Receive(c_.sock, in_.data(), in_.size());
        if (r >= 0) {
          in_pos_ = 0;
          in_end_ = static_cast<size_t>(r);
          if (r == 0) return 0;
        } else if (r != tcp::kWouldBlock || !Await(false)) {
          return -1;
        }
      }
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (c_.dropped) return -1;
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_write(ssl_, ptr, Clamp(size));
        if (r > 0) return r;
        if (!AwaitTls(r)) return -1;
      } else {
        auto r = tcp::Send(c_.sock, ptr, size);
        if (r != tcp::kWouldBlock) return r;
        if (!Await(true)) return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = local_port_;
  }
  socket_t socket() const override { return static_cast<socket_t>(c_.sock); }

 private:
  // Bytes received and not read yet.
  bool Pending() const { return ssl_ ? SSL_has_pending(ssl_) == 1 : in_pos_ < in_end_; }

  // Waits until the socket can be read or written; false when the server
  // stops or the connection has been stuck too long.
  bool Await(bool write) const {
    const auto give_up = Clock::now() + kStuckLimit;
    while (!stopping_ && Clock::now() < give_up) {
      int r = tcp::Wait(c_.sock, write, kSlice);
      if (r != 0) return r > 0;
    }
    return false;
  }

  // After a TLS call that returned r: waits for what it needs, or false when
  // it failed.
  bool AwaitTls(int r) const {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ: return Await(false);
      case SSL_ERROR_WANT_WRITE: return Await(true);
      default: return false;
    }
  }

  Connection& c_;
  SSL* ssl_;
  // Plain bytes come in through a buffer: cpp-httplib reads the head of a
  // request a byte at a time.
  std::array<char, 4096> in_;
  size_t in_pos_ = 0, in_end_ = 0;
  const std::atomic<bool>& stopping_;
  int local_port_;
};

}  // namespace

struct SiteServer::Impl {
  ~Impl() {
    if (listener != tcp::kNoSocket) tcp::Close(listener);
  }

  Handler handler;
  SslCtxPtr tls;  // null for HTTP
  Host host;
  int port = 0;
  tcp::Socket listener = tcp::kNoSocket;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::list<std::unique_ptr<Connection>> conns;  // the acceptor's until it ends

  void Accept() {
    while (!stopping) {
      int r = tcp::Wait(listener, false, kSlice);
      if (r < 0) return;
      if (r == 0) continue;
      int peer_port = 0;
      tcp::Socket s = tcp::Accept(listener, peer_port);
      if (s == tcp::kNoSocket) continue;
      // Threads of closed connections are joined as new ones come.
      std::erase_if(conns, [](const std::unique_ptr<Connection>& c) {
        if (!c->finished) return false;
        c->thread.join();
        return true;
      });
      Connection* c = conns.emplace_back(std::make_unique<Connection>(s, peer_port)).get();
      c->thread = std::thread([this, c] { Serve(*c); });
    }
  }

  void Serve(Connection& c) {
    current = &c;
    SslPtr ssl;
    if (tls) {
      ssl.reset(SSL_new(tls.get()));
      if (ssl) SSL_set_fd(ssl.get(), static_cast<int>(c.sock));
    }
    ConnectionStream strm(c, ssl.get(), stopping, port);
    bool open = !tls || (ssl && strm.Handshake());
    bool asked_to_close = false;
    while (open && strm.AwaitRequest()) {
      bool closed = false;
      bool ok = host.Process(strm, stopping, closed);
      asked_to_close = ok && closed && !c.dropped;
      open = ok && !closed && !c.dropped;
    }
    if (ssl && asked_to_close) {
      ERR_clear_error();
      SSL_shutdown(ssl.get());  // TLS's own goodbye, on a connection in good order
    }
    ssl.reset();
    tcp::Close(c.sock);
    c.finished = true;
  }
};

SiteServer::SiteServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SiteServer::~SiteServer() { Stop(); }

Result<std::unique_ptr<SiteServer>> SiteServer::Start(Handler handler, const TLSOptions* tls) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  if (tls) {
    auto ctx = MakeContext(*tls);
    if (!ctx) return ctx.error();
    impl->tls = std::move(*ctx);
  }
  httplib::Server::Handler route = [p = impl.get()](const httplib::Request& req,
                                                    httplib::Response& res) {
    if (!p->handler(req, res)) current->dropped = true;
  };
  impl->host.Get(".*", route)
      .Post(".*", route)
      .Put(".*", route)
      .Patch(".*", route)
      .Delete(".*", route)
      .Options(".*", route);
  impl->port = impl->host.bind_to_any_port("127.0.0.1");
  impl->listener = impl->host.Listener();
  // The acceptor must not wait in accept for a connection that went away.
  if (impl->port <= 0 || !tcp::SetNonBlocking(impl->listener))
    return Errorf("cannot listen on 127.0.0.1");
  impl->acceptor = std::thread([p = impl.get()] { p->Accept(); });
  return std::unique_ptr<SiteServer>(new SiteServer(std::move(impl)));
}

int SiteServer::Port() const { return impl_->port; }

void SiteServer::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  s.host.ForgetListener();
  if (s.acceptor.joinable()) s.acceptor.join();
  // Each connection sees the stop within one slice of its wait.
  for (auto& c : s.conns) c->thread.join();
}

}  // namespace bm::testing
