// The "IP" driver: connect with a fall-back address, then plain reads and
// writes on a blocking socket, reads waiting at most a second.
#include "transport/tcp_driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/failure.h"
#include "diag/text.h"
#include "diag/text_number.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "transport/transport_context.h"

namespace {

// A TCP connection keeps nothing between opens.
int16_t open_slot(TransportContext& context, const char* profile, void** handle, SettingsProvider provider) {
  return tcp_open(context, profile, handle, provider);
}

}  // namespace

const TransportDriver tcp_driver = {
    "IP",
    tcp_read,
    tcp_write,
    open_slot,
    tcp_close,
    nullptr,  // no work of its own
};

namespace {

constexpr std::size_t kHostTextSize = 52;
// A name may stand for several addresses; more than this are not tried.
constexpr int kMaxAddresses = 8;

// How one address's connection went: the cause named in the error text.
enum class Outcome { Connected, Refused, Unreachable, NoAnswer, Failed };

Outcome outcome_of(int error) {
  switch (plat_connectfailure(error)) {
    case ConnectFailure::Refused: return Outcome::Refused;
    case ConnectFailure::Unreachable: return Outcome::Unreachable;
    case ConnectFailure::Other: break;
  }
  return Outcome::Failed;
}

// One connection attempt on a fresh socket. The socket is left blocking when
// it succeeds.
Outcome try_connect(PlatSocket sock, const PlatAddress& address, uint32_t wait_ms) {
  if (!plat_setblocking(sock, false)) return Outcome::Failed;
  int error = 0;
  const ConnectStart start = plat_connect(sock, address, &error);
  if (start == ConnectStart::Failed) return outcome_of(error);
  if (start == ConnectStart::Pending) {
    const int ready = plat_waitwritable(sock, wait_ms);
    if (ready == 0) return Outcome::NoAnswer;
    if (ready != 1) return Outcome::Failed;
    int pending = 0;
    if (!plat_socketerror(sock, &pending)) return Outcome::Failed;
    if (pending != 0) return outcome_of(pending);
  }
  if (!plat_setblocking(sock, true)) return Outcome::Failed;
  plat_setnodelay(sock);  // a request's two writes must not wait on each other
  return Outcome::Connected;
}

// The texts of what was tried, gathered for the error text of a failed open.
struct Tried {
  char text[kErrorDetailSize] = "";
  std::size_t used = 0;

  [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
    if (used >= sizeof text - 1) return;
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    if (n > 0) used = std::min(sizeof text - 1, used + static_cast<std::size_t>(n));
  }
  void outcome(Outcome o, uint32_t wait_ms) {
    switch (o) {
      case Outcome::Refused: add(" refused"); break;
      case Outcome::Unreachable: add(" unreachable"); break;
      case Outcome::NoAnswer: add(" no answer within %u s", wait_ms / 1000); break;
      case Outcome::Failed:
      case Outcome::Connected: add(" failed"); break;
    }
  }
};

// A dotted IPv4 address before the first colon (or a text that has no host
// part to resolve) is used as it always was: no resolver, one address.
bool plain_ipv4(const char* text) {
  const char* colon = std::strchr(text, ':');
  if (!colon) return true;
  const std::size_t n = static_cast<std::size_t>(colon - text);
  if (n > 0 && n < kHostTextSize) {
    char host[kHostTextSize];
    std::memcpy(host, text, n);
    host[n] = '\0';
    if (plat_inetaddr(host) != 0xFFFFFFFFu || std::strcmp(host, "255.255.255.255") == 0) return true;
  }
  const bool v6 = text[0] == '[' || colon != std::strrchr(text, ':');
  return !v6 && n == 0;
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
ErrorPair take(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  if (count) *count = 0;
  auto* h = static_cast<TcpHandle*>(handle);
  if (!h) return {QV_ERR_COMM, kErrTransport};  // no handle: no diagnostics to tell either
  // Nothing asked for: a receive of 0 bytes would look like the peer closing.
  if (capacity == 0) return {};
  if (!buffer) return err_failpair(*h->diag, QV_ERR_COMM, kErrReceive);
  uint32_t got = 0;
  if (h->rx_end > h->rx_start) {
    got = serve(h, buffer, capacity);
  } else {
    // A large read goes straight into the caller's buffer.
    const bool direct = capacity >= kTcpReceiveBufferSize;
    uint8_t* into = direct ? buffer : h->rx;
    const std::size_t room = direct ? capacity : kTcpReceiveBufferSize;
    long long n = 0;
    if (h->tls) {
      // Decrypted bytes may wait inside the session with nothing on the socket.
      n = plat_tlsrecvwait(h->tls, into, room, wait_ms);
      if (n == kNothingWaiting) return {};
    } else if (wait_ms == 0) {
      // A look without waiting is one receive that may find nothing.
      n = plat_recvnow(h->sock, into, room);
      if (n == kNothingWaiting) return {};
    } else {
      // A read that may wait mostly comes before the peer's answer: the
      // receive itself waits for it.
      n = plat_recvwait(h->sock, into, room, wait_ms, &h->recv_wait);
      if (n == kNothingWaiting) return {};
    }
    if (n <= 0) return err_failpair(*h->diag, QV_ERR_COMM, kErrReceive);
    if (direct) {
      got = static_cast<uint32_t>(n);
    } else {
      h->rx_start = 0;
      h->rx_end = static_cast<uint32_t>(n);
      got = serve(h, buffer, capacity);
    }
  }
  if (count) *count = got;
  return {};
}

}  // namespace

uint32_t tcp_hostaddr(const char* text) {
  if (!text) return 0;
  char host[kHostTextSize];
  txt_copycut(host, sizeof host, text);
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
  txt_copycut(port, sizeof port, colon + 1);
  // Taken as a 16-bit value, as the system's port field holds it.
  return plat_htons(static_cast<uint16_t>(txt_decimal(port)));
}

void tcp_splithost(const char* text, char* host, std::size_t size, uint16_t* port) {
  if (port) *port = 0;
  if (!host || size == 0) return;
  host[0] = '\0';
  if (!text) return;
  const char* first = std::strchr(text, ':');
  const char* last = std::strrchr(text, ':');
  const char* begin = text;
  const char* end = first;  // a name or an IPv4 address ends at the first colon
  const char* port_text = first ? first + 1 : nullptr;
  if (text[0] == '[') {
    // [v6 address]:port
    const char* close = std::strchr(text, ']');
    begin = text + 1;
    end = close;
    port_text = close && close[1] == ':' ? close + 2 : nullptr;
  } else if (first != last) {
    // A bare IPv6 address: the port follows its last colon.
    end = last;
    port_text = last + 1;
  }
  if (!end) end = text + std::strlen(text);
  std::size_t n = static_cast<std::size_t>(end - begin);
  if (n > size - 1) n = size - 1;
  std::memcpy(host, begin, n);
  host[n] = '\0';
  if (port && port_text) *port = static_cast<uint16_t>(txt_decimal(port_text));
}

namespace {

// The attempt with a name or an IPv6 address: every address the resolver
// gives is tried, in its order, within the attempt's wait, each given an equal
// share of what is left of it. The socket that connects ends in *sock.
Outcome connect_named(Diagnostics& diag, int number, const char* text, uint32_t wait_ms, SocketHolder* sock,
                      Tried& tried) {
  char host[kSettingAnswerSize];
  uint16_t port = 0;
  tcp_splithost(text, host, sizeof host, &port);
  PlatAddress addresses[kMaxAddresses];
  int count = 0;
  const ResolveResult resolved = plat_resolve(host, port, addresses, kMaxAddresses, &count);
  if (resolved != ResolveResult::Resolved) {
    tried.add(resolved == ResolveResult::NoSuchHost ? " no such host" : " the name could not be resolved");
    return Outcome::Failed;
  }
  const uint64_t deadline = plat_system_steady_ms() + wait_ms;
  for (int i = 0; i < count; ++i) {
    char shown[64];
    plat_addresstext(addresses[i], shown, sizeof shown);
    const int64_t left = static_cast<int64_t>(deadline - plat_system_steady_ms());
    if (left <= 0) {
      tried.add("%s %s not tried (no time left)", i > 0 ? "," : "", shown);
      continue;
    }
    const uint32_t share = static_cast<uint32_t>(left) / static_cast<uint32_t>(count - i);
    err_report<Event::ConnectionTrying>(diag, number, shown);
    SocketHolder s(plat_socket(addresses[i]));
    tried.add("%s %s", i > 0 ? "," : "", shown);
    if (!s) {
      tried.add(" failed (no socket of its kind)");
      continue;
    }
    const Outcome o = try_connect(s.get(), addresses[i], share);
    if (o == Outcome::Connected) {
      *sock = std::move(s);
      return o;
    }
    s.reset();
    tried.outcome(o, share < 1000 ? 1000 : share);
  }
  return Outcome::Failed;
}

// tls and tlsverify: yes or no in the usual spellings; anything else is no answer.
bool yes_or_no(const char* text, bool* value) {
  for (const char* yes : {"y", "yes", "1", "true", "on"})
    if (txt_equalnocase(text, yes)) return *value = true;
  for (const char* no : {"n", "no", "0", "false", "off"})
    if (txt_equalnocase(text, no)) return !(*value = false);
  return false;
}

// The failure of a TLS session, as the catalogue names it.
Failure tls_failure(TlsFailure f) {
  switch (f) {
    case TlsFailure::UnknownAuthority: return {ErrorClass::Comm, kErrTlsUnknownAuthority};
    case TlsFailure::NameMismatch: return {ErrorClass::Comm, kErrTlsNameMismatch};
    case TlsFailure::Expired: return {ErrorClass::Comm, kErrTlsExpired};
    case TlsFailure::Timeout: return {ErrorClass::Comm, kErrTlsTimeout};
    case TlsFailure::NotTls: return {ErrorClass::Comm, kErrTlsNotTls};
    case TlsFailure::PinMismatch: return {ErrorClass::Comm, kErrTlsPinMismatch};
    case TlsFailure::BadClientFiles: return {ErrorClass::Config, kErrTlsFiles};
    case TlsFailure::None:
    case TlsFailure::Other: break;
  }
  return {ErrorClass::Comm, kErrTlsFailed};
}

// The TLS session over a connected socket, within what is left of the
// attempt's time. The name verified is tlsservername, else the host part of
// the address text being tried.
PlatTls* start_tls(TransportContext& context, PlatSocket sock, const TcpTlsSettings& tls, const char* address_text,
                   uint64_t deadline, TlsFailure* failure, char* detail, std::size_t detail_size) {
  char host[kSettingAnswerSize];
  tcp_splithost(address_text, host, sizeof host, nullptr);
  const char* name = tls.server_name[0] != '\0' ? tls.server_name : host;
  if (!tls.verify) err_report<Event::TlsUnverified>(context.diag, name);
  const uint64_t now = plat_system_steady_ms();
  if (now >= deadline) {
    *failure = TlsFailure::Timeout;
    std::snprintf(detail, detail_size, "no time left for the handshake");
    return nullptr;
  }
  PlatTlsOptions options;
  options.ca_file = tls.ca_file;
  options.server_name = name;
  options.cert_file = tls.cert_file;
  options.key_file = tls.key_file;
  options.pin = tls.pin;
  options.verify = tls.verify;
  PlatTls* session =
      plat_tlsopen(context.seams, sock, options, static_cast<uint32_t>(deadline - now), failure, detail, detail_size);
  if (session) err_report<Event::TlsSession>(context.diag, name, detail);
  return session;
}

}  // namespace

int16_t tcp_tlssettings(Diagnostics& diag, SettingsProvider provider, const char* profile, TcpTlsSettings* out) {
  *out = TcpTlsSettings{};
  char answer[kSettingAnswerSize] = "";
  if (!provider || provider(profile, kItemTls, answer) != 0) return 0;
  answer[kSettingAnswerSize - 1] = '\0';
  char shown[kSettingAnswerSize + 16];
  if (!yes_or_no(answer, &out->on)) {
    std::snprintf(shown, sizeof shown, "tls=%s of [%s]", answer, profile);
    return err_fail(diag, QV_ERR_CONFIG, kErrTlsSetting, shown);
  }
  if (!out->on) return 0;
  answer[0] = '\0';
  if (provider(profile, kItemTlsVerify, answer) == 0) {
    answer[kSettingAnswerSize - 1] = '\0';
    if (!yes_or_no(answer, &out->verify)) {
      std::snprintf(shown, sizeof shown, "tlsverify=%s of [%s]", answer, profile);
      return err_fail(diag, QV_ERR_CONFIG, kErrTlsSetting, shown);
    }
  }
  cfg_ask(provider, profile, kItemTlsCaFile, out->ca_file, sizeof out->ca_file);
  cfg_ask(provider, profile, kItemTlsServerName, out->server_name, sizeof out->server_name);
  cfg_ask(provider, profile, kItemTlsCertFile, out->cert_file, sizeof out->cert_file);
  cfg_ask(provider, profile, kItemTlsKeyFile, out->key_file, sizeof out->key_file);
  cfg_ask(provider, profile, kItemTlsPin, out->pin, sizeof out->pin);
  return 0;
}

int16_t tcp_open(TransportContext& context, const char* profile, void** handle, SettingsProvider provider) {
  if (handle) *handle = nullptr;
  Diagnostics& diag = context.diag;
  // Every failure gives back the handle and closes the socket.
  PlatOwned<TcpHandle> h = plat_allocrecord<TcpHandle>(context.seams);
  if (!plat_sockstart()) return err_fail(diag, QV_ERR_COMM, kErrSocketsStart);
  if (!h) return err_fail(diag, QV_ERR_RESOURCE, kErrTcpMemory);
  if (!handle) return err_fail(diag, QV_ERR_COMM, kErrTransport);
  h->diag = &diag;
  h->sock = kNoSocket;
  h->tls = nullptr;

  struct Attempt {
    int item;
    const char* key;
    uint32_t wait_ms;
    char text[kTcpAddressSize];
  };
  Attempt attempts[2] = {{kItemAddress, "address", 10000, ""}, {kItemAddress2, "address2", 20000, ""}};
  for (Attempt& a : attempts) {
    char answer[kSettingAnswerSize] = "";
    // An item that cannot be answered leaves its text empty; that attempt fails.
    if (provider && provider(profile, a.item, answer) == 0) {
      answer[kSettingAnswerSize - 1] = '\0';
      txt_copycut(a.text, sizeof a.text, answer);
    }
  }
  TcpTlsSettings tls;
  if (const int16_t bad = tcp_tlssettings(diag, provider, profile, &tls); bad != 0) return bad;

  Tried tried;
  // The cause of the first attempt whose TLS session failed: it names the
  // failure of the open rather than code 15.
  std::optional<Failure> tls_failed;
  SocketHolder sock;
  int number = 0;
  for (const Attempt& a : attempts) {
    ++number;
    sock.reset();
    tried.add("%s%s%s%s:", number > 1 ? "; " : "", a.key, a.text[0] != '\0' ? " " : "", a.text);
    // The handshake counts within the attempt's time.
    const uint64_t deadline = plat_system_steady_ms() + a.wait_ms;
    bool connected = false;
    if (!plain_ipv4(a.text)) {
      err_report<Event::ConnectionAttempt>(diag, number, a.text);
      connected = connect_named(diag, number, a.text, a.wait_ms, &sock, tried) == Outcome::Connected;
    } else {
      const PlatAddress address = plat_ipv4address(tcp_hostaddr(a.text), tcp_hostport(a.text));
      sock.reset(plat_socket(address));
      if (!sock) return err_fail(diag, QV_ERR_RESOURCE, kErrNoSocket);
      err_report<Event::ConnectionAttempt>(diag, number, a.text);
      const Outcome o = try_connect(sock.get(), address, a.wait_ms);
      connected = o == Outcome::Connected;
      if (!connected) {
        if (a.text[0] == '\0')
          tried.add(" not set");
        else
          tried.outcome(o, a.wait_ms);
      }
    }
    if (!connected) continue;
    if (tls.on) {
      // Nothing of the exchange goes out before the session is verified, and
      // a failed session never falls back to plain TCP.
      TlsFailure failure = TlsFailure::Other;
      char detail[kErrorDetailSize / 2];
      h->tls = start_tls(context, sock.get(), tls, a.text, deadline, &failure, detail, sizeof detail);
      if (!h->tls) {
        tried.add(" TLS: %s", detail);
        if (!tls_failed) tls_failed = tls_failure(failure);
        // Files that cannot be used are no better on the other address.
        if (failure == TlsFailure::BadClientFiles) break;
        continue;
      }
    }
    h->sock = sock.release();
    *handle = h.release();
    return 0;
  }
  sock.reset();
  if (tls_failed) return err_raise(diag, *tls_failed, tried.text);
  return err_fail(diag, QV_ERR_COMM, kErrConnectFailed, tried.text);
}

int16_t tcp_close(void* handle) {
  auto* h = static_cast<TcpHandle*>(handle);
  if (!h) return QV_ERR_COMM;  // no handle: no diagnostics to tell either
  plat_tlsclose(h->tls);
  plat_closesocket(h->sock);
  plat_free(h);
  return 0;
}

ErrorPair tcp_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  return take(handle, buffer, capacity, count, wait_ms);
}

DriverResult tcp_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  auto* h = static_cast<TcpHandle*>(handle);
  if (!h) return ErrorPair{QV_ERR_COMM, kErrTransport};  // no handle: no diagnostics to tell either
  // A failed send is the one driver failure left unraised: the error state
  // keeps what it held.
  const long long sent = h->tls ? plat_tlssend(h->tls, data, length) : plat_send(h->sock, data, length);
  if (sent < 0) return kWriteUnraised;
  if (count) *count = static_cast<uint32_t>(sent);
  return {};
}
