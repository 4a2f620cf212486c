// The "IP" driver: the exchange carried over one TCP connection to the switch.
#pragma once

#include <cstdint>

#include "diag/diagnostics.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "settings/setting_items.h"
#include "transport/transport.h"

// Bytes taken from the socket in one receive; the receive path reads a reply
// 128 bytes at a time, so serving those from here saves a system call each.
inline constexpr uint32_t kTcpReceiveBufferSize = 16 * 1024;

// Address texts (host:port) are held whole: a host name cut short could name
// another host.
inline constexpr std::size_t kTcpAddressSize = kSettingAnswerSize;

struct TcpHandle {
  Diagnostics* diag;   // the opener's: where the reads' failures go
  PlatSocket sock;
  PlatTls* tls;        // the TLS session over sock when the profile asks for TLS; else null
  uint32_t recv_wait;  // the receive wait last set on sock (plat_recvwait); 0: none yet
  uint32_t rx_start;  // next unread byte of rx
  uint32_t rx_end;    // one past the last received byte of rx
  uint8_t rx[kTcpReceiveBufferSize];
};

extern const TransportDriver tcp_driver;

int16_t tcp_open(TransportContext& context, const char* profile, void** handle, SettingsProvider provider);
int16_t tcp_close(void* handle);
ErrorPair tcp_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms);
DriverResult tcp_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count);

// The IPv4 address (network byte order) of the host part of "a.b.c.d:port";
// 0 without a colon, all ones when the host part is not a dotted address.
uint32_t tcp_hostaddr(const char* text);
// The port (network byte order) of "host:port"; 0 without a colon.
uint16_t tcp_hostport(const char* text);

// The TLS settings of a profile (items 120 to 126), each text as answered.
struct TcpTlsSettings {
  bool on = false;
  bool verify = true;
  char ca_file[kSettingAnswerSize] = "";
  char server_name[kSettingAnswerSize] = "";
  char cert_file[kSettingAnswerSize] = "";
  char key_file[kSettingAnswerSize] = "";
  char pin[kSettingAnswerSize] = "";
};
// Reads them from the provider: 0, or a raised configuration failure when tls
// or tlsverify is neither yes nor no (a typo must not turn TLS or its checks
// off). The other items are asked only when tls is on.
int16_t tcp_tlssettings(Diagnostics& diag, SettingsProvider provider, const char* profile, TcpTlsSettings* out);

// Splits an address text that is not a dotted IPv4 address: "name:port",
// "[v6 address]:port", or a bare v6 address whose last colon leads to the
// port. The host into host (size bytes, cut to fit), the port in host byte
// order into *port (0 when there is none).
void tcp_splithost(const char* text, char* host, std::size_t size, uint16_t* port);
