/*
 * Implements the socket calls over POSIX descriptors. Accept hands out sockets already set
 * non-blocking; Receive and Send then report through Moved whether bytes went, the caller should
 * Wait, or the connection failed.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/tcp.h"

namespace bm::testing::tcp {

namespace {

// Reads errno, so nothing may run between the socket call and this. An interrupted call counts as
// kWouldBlock: nothing moved, and trying again is right.
std::ptrdiff_t Moved(ssize_t r) {
  if (r >= 0) return r;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : -1;
}

}  // namespace

bool SetNonBlocking(Socket s) {
  const int fd = static_cast<int>(s);
  // The current flags are read first because F_SETFL replaces them all.
  return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

Socket Accept(Socket listener, int& peer_port) {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int s = ::accept(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s < 0) return kNoSocket;
  int on = 1;
  if (!SetNonBlocking(s) || ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    ::close(s);
    return kNoSocket;
  }
  peer_port = ntohs(peer.sin_port);
  return s;
}

int Wait(Socket s, bool write, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // An interrupted poll gives 0 before the timeout has passed, so callers that need the full time
  // must check the clock.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

std::ptrdiff_t Receive(Socket s, char* buf, size_t n) {
  return Moved(::recv(static_cast<int>(s), buf, n, 0));
}

std::ptrdiff_t Send(Socket s, const char* data, size_t n) {
  // A peer that has gone must give an error here, not a SIGPIPE.
  return Moved(::send(static_cast<int>(s), data, n, MSG_NOSIGNAL));
}

void Close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace bm::testing::tcp
