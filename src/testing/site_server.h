#pragma once
// The fake site's HTTP and HTTPS server. cpp-httplib reads and writes the
// messages; the connections are our own, each on a thread of its own, so that
// stopping ends every one of them at once and a request can go unanswered.

#include <httplib.h>

#include <functional>
#include <memory>

#include "base/result.h"

namespace bm::testing {

struct TLSOptions;

class SiteServer {
 public:
  // Answers one request, on its connection's thread; false closes the
  // connection without any reply.
  using Handler = std::function<bool(const httplib::Request&, httplib::Response&)>;

  // A server on 127.0.0.1 at a free port, accepting connections already;
  // HTTPS when tls is given.
  static Result<std::unique_ptr<SiteServer>> Start(Handler handler, const TLSOptions* tls);
  ~SiteServer();  // Stop()

  int Port() const;
  // Accepts no more connections, ends every open one and waits for them.
  void Stop();

  struct Impl;

 private:
  explicit SiteServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::testing
