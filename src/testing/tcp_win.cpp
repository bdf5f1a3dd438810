/*
 * Implements the same socket calls over Winsock, turning its SOCKET handles, int lengths and
 * WSAGetLastError codes into the shared types and results. Nothing here starts Winsock, so
 * WSAStartup must have run before the first call.
 */
#include "base/win/windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "testing/tcp.h"

namespace bm::testing::tcp {

namespace {

SOCKET Handle(Socket s) { return static_cast<SOCKET>(s); }

// Winsock takes lengths as int, so a larger n is cut to INT_MAX. Callers must go by the count
// returned, which can be less than n.
int Length(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

// WSAGetLastError must be read before another Winsock call can replace it.
std::ptrdiff_t Moved(int r) {
  if (r != SOCKET_ERROR) return r;
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR ? kWouldBlock : -1;
}

}  // namespace

bool SetNonBlocking(Socket s) {
  u_long on = 1;
  return ::ioctlsocket(Handle(s), FIONBIO, &on) == 0;
}

Socket Accept(Socket listener, int& peer_port) {
  sockaddr_in peer{};
  int len = sizeof(peer);
  SOCKET s = ::accept(Handle(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  // No waiting connection and a real failure both end as kNoSocket.
  if (s == INVALID_SOCKET) return kNoSocket;
  BOOL on = TRUE;
  if (!SetNonBlocking(static_cast<Socket>(s)) ||
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) !=
          0) {
    ::closesocket(s);
    return kNoSocket;
  }
  peer_port = ntohs(peer.sin_port);
  return static_cast<Socket>(s);
}

int Wait(Socket s, bool write, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{Handle(s), static_cast<SHORT>(write ? POLLOUT : POLLIN), 0};
  int r = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

std::ptrdiff_t Receive(Socket s, char* buf, size_t n) {
  return Moved(::recv(Handle(s), buf, Length(n), 0));
}

std::ptrdiff_t Send(Socket s, const char* data, size_t n) {
  return Moved(::send(Handle(s), data, Length(n), 0));
}

void Close(Socket s) { ::closesocket(Handle(s)); }

}  // namespace bm::testing::tcp
