// The "IP" driver: connect with a fall-back address, then plain reads and
// writes on a blocking socket, reads waiting at most a second.
#include "transport/tcp_driver.h"

#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text_number.h"
#include "platform/memory.h"

const TransportDriver tcp_driver = {
    "IP",
    tcp_read,
    tcp_write,
    tcp_open,
    tcp_close,
    nullptr,  // no work of its own
};

namespace {

constexpr std::size_t kHostTextSize = 52;

// One connection attempt on a fresh socket. The socket is left blocking when
// it succeeds.
bool try_connect(PlatSocket sock, uint32_t address, uint16_t port, uint32_t wait_ms) {
  if (!plat_setblocking(sock, false)) return false;
  const ConnectStart start = plat_connect(sock, address, port);
  if (start == ConnectStart::Failed) return false;
  if (start == ConnectStart::Pending) {
    if (plat_waitwritable(sock, wait_ms) != 1) return false;
    int pending = 0;
    if (!plat_socketerror(sock, &pending) || pending != 0) return false;
  }
  if (!plat_setblocking(sock, true)) return false;
  plat_setnodelay(sock);  // a request's two writes must not wait on each other
  return true;
}

// Copies at most size-1 characters and terminates.
void copy_cut(char* out, std::size_t size, const char* text) {
  std::size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

uint32_t serve(TcpHandle* h, uint8_t* buffer, uint32_t capacity) {
  uint32_t n = h->rx_end - h->rx_start;
  if (n > capacity) n = capacity;
  std::memcpy(buffer, h->rx + h->rx_start, n);
  h->rx_start += n;
  if (h->rx_start == h->rx_end) h->rx_start = h->rx_end = 0;
  return n;
}

// Delivers buffered bytes at once; otherwise waits up to wait_ms for the socket
// and receives once (wait_ms 0: receives what is there, if anything).
int16_t take(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  if (count) *count = 0;
  auto* h = static_cast<TcpHandle*>(handle);
  if (!h) return err_fail(QV_ERR_COMM, kErrTransport);
  // Nothing asked for: a receive of 0 bytes would look like the peer closing.
  if (capacity == 0) return 0;
  if (!buffer) return err_fail(QV_ERR_COMM, kErrReceive);
  uint32_t got = 0;
  if (h->rx_end > h->rx_start) {
    got = serve(h, buffer, capacity);
  } else {
    // A large read goes straight into the caller's buffer.
    const bool direct = capacity >= kTcpReceiveBufferSize;
    uint8_t* into = direct ? buffer : h->rx;
    const std::size_t room = direct ? capacity : kTcpReceiveBufferSize;
    long long n = 0;
    if (wait_ms == 0) {
      // A look without waiting is one receive that may find nothing.
      n = plat_recvnow(h->sock, into, room);
      if (n == kNothingWaiting) return 0;
    } else {
      // A read that may wait mostly comes before the peer's answer: the
      // receive itself waits for it.
      n = plat_recvwait(h->sock, into, room, wait_ms, &h->recv_wait);
      if (n == kNothingWaiting) return 0;
    }
    if (n <= 0) return err_fail(QV_ERR_COMM, kErrReceive);
    if (direct) {
      got = static_cast<uint32_t>(n);
    } else {
      h->rx_start = 0;
      h->rx_end = static_cast<uint32_t>(n);
      got = serve(h, buffer, capacity);
    }
  }
  if (count) *count = got;
  return 0;
}

}  // namespace

uint32_t tcp_hostaddr(const char* text) {
  if (!text) return 0;
  char host[kHostTextSize];
  copy_cut(host, sizeof host, text);
  char* colon = std::strchr(host, ':');
  if (!colon) return 0;
  *colon = '\0';
  return plat_inetaddr(host);
}

uint16_t tcp_hostport(const char* text) {
  if (!text) return 0;
  const char* colon = std::strchr(text, ':');
  if (!colon) return 0;
  char port[kHostTextSize];
  copy_cut(port, sizeof port, colon + 1);
  // Taken as a 16-bit value, as the system's port field holds it.
  return plat_htons(static_cast<uint16_t>(txt_decimal(port)));
}

int16_t tcp_open(const char* profile, void** handle, SettingsProvider provider) {
  if (handle) *handle = nullptr;
  auto* h = static_cast<TcpHandle*>(plat_alloc(sizeof(TcpHandle)));
  if (!plat_sockstart()) {
    if (h) plat_free(h);
    return err_fail(QV_ERR_COMM, kErrSocketsStart);
  }
  if (!h) return err_fail(QV_ERR_RESOURCE, kErrTcpMemory);
  if (!handle) {
    plat_free(h);
    return err_fail(QV_ERR_COMM, kErrTransport);
  }
  h->sock = kNoSocket;

  struct Attempt {
    int item;
    uint32_t wait_ms;
    char text[kTcpAddressSize];
  };
  Attempt attempts[2] = {{kItemAddress, 10000, ""}, {kItemAddress2, 20000, ""}};
  for (Attempt& a : attempts) {
    char answer[kSettingAnswerSize] = "";
    // An item that cannot be answered leaves its text empty; that attempt fails.
    if (provider && provider(profile, a.item, answer) == 0) {
      answer[kSettingAnswerSize - 1] = '\0';
      cfg_copyanswer(a.text, sizeof a.text, answer);
    }
  }

  PlatSocket sock = kNoSocket;
  int number = 0;
  for (const Attempt& a : attempts) {
    ++number;
    plat_closesocket(sock);
    sock = plat_socket();
    if (sock == kNoSocket) {
      plat_free(h);
      return err_fail(QV_ERR_RESOURCE, kErrNoSocket);
    }
    const uint16_t port = tcp_hostport(a.text);
    const uint32_t address = tcp_hostaddr(a.text);
    err_report(2, 1022, {number, a.text});
    if (try_connect(sock, address, port, a.wait_ms)) {
      h->sock = sock;
      *handle = h;
      return 0;
    }
  }
  plat_closesocket(sock);
  plat_free(h);
  return err_fail(QV_ERR_COMM, kErrConnectFailed);
}

int16_t tcp_close(void* handle) {
  auto* h = static_cast<TcpHandle*>(handle);
  if (!h) return err_fail(QV_ERR_COMM, kErrTransport);
  plat_closesocket(h->sock);
  plat_free(h);
  return 0;
}

int16_t tcp_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  return take(handle, buffer, capacity, count, wait_ms);
}

int16_t tcp_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  auto* h = static_cast<TcpHandle*>(handle);
  if (!h) return err_fail(QV_ERR_COMM, kErrTransport);
  // A failed send is the one driver failure left unraised: the caller sees -1
  // and the error state keeps what it held.
  const long long sent = plat_send(h->sock, data, length);
  if (sent < 0) return -1;
  if (count) *count = static_cast<uint32_t>(sent);
  return 0;
}
