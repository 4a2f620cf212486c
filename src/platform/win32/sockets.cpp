// Win32 back end of the sockets interface: WinSock 1.1 (WSOCK32).
#include "platform/sockets.h"

#include <winsock.h>

#include <climits>
#include <cstring>

namespace {

SOCKET sock_of(PlatSocket s) { return static_cast<SOCKET>(s); }

int clamp_length(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// select() on the one socket. A pending connect that fails shows in the
// exception set, not in the write set: a wait for writability watches both,
// so a refused connection ends the wait at once and SO_ERROR tells the rest.
int wait_for(PlatSocket s, bool write, uint32_t milliseconds) {
  if (s < 0) return -1;
  fd_set main_set;
  fd_set except_set;
  FD_ZERO(&main_set);
  FD_ZERO(&except_set);
  FD_SET(sock_of(s), &main_set);
  FD_SET(sock_of(s), &except_set);
  timeval tv;
  tv.tv_sec = static_cast<long>(milliseconds / 1000);
  tv.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  const int n = ::select(0, write ? nullptr : &main_set, write ? &main_set : nullptr,
                         write ? &except_set : nullptr, &tv);
  if (n == SOCKET_ERROR) return -1;
  return n == 0 ? 0 : 1;
}

}  // namespace

// Started again before every open and never cleaned up: each WSAStartup
// only counts one more user of the library.
bool plat_sockstart() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

PlatSocket plat_socket() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<PlatSocket>(s);
}

bool plat_setblocking(PlatSocket s, bool blocking) {
  if (s < 0) return false;
  u_long mode = blocking ? 0 : 1;
  return ::ioctlsocket(sock_of(s), FIONBIO, &mode) == 0;
}

bool plat_setnodelay(PlatSocket s) {
  if (s < 0) return false;
  BOOL on = TRUE;
  return ::setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

ConnectStart plat_connect(PlatSocket s, uint32_t address, uint16_t port) {
  if (s < 0) return ConnectStart::Failed;
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  if (::connect(sock_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return ConnectStart::Done;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::Pending : ConnectStart::Failed;
}

int plat_waitwritable(PlatSocket s, uint32_t milliseconds) { return wait_for(s, true, milliseconds); }

bool plat_socketerror(PlatSocket s, int* error) {
  if (s < 0 || !error) return false;
  int value = 0;
  int size = sizeof value;
  if (::getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &size) != 0 ||
      size != sizeof value)
    return false;
  *error = value;
  return true;
}

long long plat_send(PlatSocket s, const uint8_t* data, std::size_t length) {
  if (s < 0 || (!data && length > 0)) return -1;
  const int n = ::send(sock_of(s), reinterpret_cast<const char*>(data), clamp_length(length), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long long>(n);
}

long long plat_recv(PlatSocket s, uint8_t* buffer, std::size_t capacity) {
  if (s < 0 || !buffer) return -1;
  const int n = ::recv(sock_of(s), reinterpret_cast<char*>(buffer), clamp_length(capacity), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long long>(n);
}

// Winsock has no per-call non-blocking receive: a look at the socket first.
long long plat_recvnow(PlatSocket s, uint8_t* buffer, std::size_t capacity) {
  if (s < 0 || !buffer) return -1;
  const int ready = wait_for(s, false, 0);
  if (ready < 0) return -1;
  if (ready == 0) return kNothingWaiting;
  return plat_recv(s, buffer, capacity);
}

// Winsock's own receive limit (SO_RCVTIMEO) leaves a socket whose receive
// ran out of time in no defined state, so the wait comes first here.
long long plat_recvwait(PlatSocket s, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds,
                        uint32_t* armed) {
  if (s < 0 || !buffer || !armed || milliseconds == 0) return -1;
  const int ready = wait_for(s, false, milliseconds);
  if (ready < 0) return -1;
  if (ready == 0) return kNothingWaiting;
  return plat_recv(s, buffer, capacity);
}

void plat_closesocket(PlatSocket s) {
  if (s >= 0) ::closesocket(sock_of(s));
}

uint32_t plat_inetaddr(const char* text) {
  if (!text) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(::inet_addr(text));
}

uint16_t plat_htons(uint16_t value) { return ::htons(value); }
