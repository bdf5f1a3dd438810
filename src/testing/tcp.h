#pragma once
// Just enough of TCP for the fake site's server: accepting connections on a
// listening socket and moving bytes on them without blocking.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bm::testing::tcp {

// A socket of either system (a descriptor, or a SOCKET handle).
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Receive and Send: no bytes can move now; wait and try again.
inline constexpr std::ptrdiff_t kWouldBlock = -2;

// Makes calls on s return at once when they cannot go on; false on error.
bool SetNonBlocking(Socket s);

// The next connection waiting on listener, non-blocking and without send
// delays, and the peer's port; kNoSocket when there is none.
Socket Accept(Socket listener, int& peer_port);

// 1 once the socket can be read (or, with write, written) or has failed, 0
// when the timeout passed first, -1 on error.
int Wait(Socket s, bool write, std::chrono::milliseconds timeout);

// Bytes moved (0 from Receive: the peer has closed), kWouldBlock or -1.
std::ptrdiff_t Receive(Socket s, char* buf, size_t n);
std::ptrdiff_t Send(Socket s, const char* data, size_t n);

void Close(Socket s);

}  // namespace bm::testing::tcp
