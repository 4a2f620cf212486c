// Win32 back end of the TLS session: Schannel (SSPI) over the connected
// socket, the server's certificate checked here with CryptoAPI, so that the
// DLL imports only the system's own libraries (secur32, crypt32, and advapi32
// for a client's key).
//
// Schannel is told to leave the certificate alone (manual validation): the
// chain is built after the handshake against the CA file's certificates or the
// system's store, and the name is matched by the SSL policy (host names) or
// against the certificate's IP addresses (an address given as the name).
// Nothing of the caller's is sent before all of that has passed.
//
// The socket's mode is left as the caller set it: every receive is preceded by
// a select(), and a send that would block waits for the socket to take more.
#define SECURITY_WIN32
#include "platform/tls.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
// SCH_CREDENTIALS (the form that offers TLS 1.3) comes with this switch.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>

#include "platform/files.h"
#include "platform/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// The largest TLS record: header, 16 KiB of data and what protection adds.
// Room for a few: Schannel may want a whole handshake message (a long chain of
// certificates spans records) before it takes any of it.
constexpr std::size_t kRecordSize = 5 + 16384 + 2048;
constexpr std::size_t kIncomingSize = 4 * kRecordSize;
// A CA or key file larger than this is no PEM file of certificates.
constexpr long kLargestPemFile = 4 * 1024 * 1024;
// What the SSL policy is told to leave out (wininet's SECURITY_FLAG_IGNORE_*).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
constexpr DWORD kIgnoreName = 0x00001000;
// A session renegotiated by the server (TLS 1.3's messages after the
// handshake arrive that way through Schannel) gets this long to finish.
constexpr uint32_t kRenegotiateMs = 10000;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

struct StoreClose {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const noexcept { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const noexcept { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;
struct LocalMemoryFree {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
struct ContextBufferFree {
  void operator()(void* p) const noexcept { FreeContextBuffer(p); }
};
using ContextBuffer = std::unique_ptr<void, ContextBufferFree>;

// A private key imported for the client's certificate: a key container of
// its own, removed again with the session.
struct ClientKey {
  wchar_t container[64] = L"";
  bool made = false;

  ClientKey() = default;
  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;
  ~ClientKey() {
    if (!made) return;
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }
};

}  // namespace

struct PlatTls {
  SOCKET s = INVALID_SOCKET;
  PlatformSeams* seams = nullptr;  // the caller's: the buffers are taken through them
  CredHandle cred{};
  bool has_cred = false;
  CtxtHandle ctx{};
  bool has_ctx = false;
  SecPkgContext_StreamSizes sizes{};
  // Received bytes: [plain_at, plain_at + plain_size) decrypted and not yet
  // delivered, [sealed_at, filled) not yet decrypted.
  HeapBytes incoming;
  std::size_t filled = 0;
  std::size_t plain_at = 0;
  std::size_t plain_size = 0;
  std::size_t sealed_at = 0;
  HeapBytes outgoing;  // one record being sealed
  bool closed = false;
  Cert client_cert;
  ClientKey client_key;

  PlatTls() = default;
  PlatTls(const PlatTls&) = delete;
  PlatTls& operator=(const PlatTls&) = delete;
  ~PlatTls() {
    if (has_ctx) DeleteSecurityContext(&ctx);
    if (has_cred) FreeCredentialsHandle(&cred);
  }
};

namespace {

void say(char* detail, std::size_t size, const char* text) {
  if (detail && size > 0) std::snprintf(detail, size, "%s", text);
}

uint32_t ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(left);
}

// select() on the one socket: 1 ready, 0 time out, -1 failure.
int wait_socket(SOCKET s, bool write, uint32_t milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(milliseconds / 1000);
  tv.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  const int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) return -1;
  return n == 0 ? 0 : 1;
}

// Sends all of it; a socket that takes no more is waited for, until the
// deadline (or for ever without one). False when the bytes did not all go.
bool send_all(SOCKET s, const uint8_t* data, std::size_t length, const Clock::time_point* deadline) {
  while (length > 0) {
    const int piece = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    const int n = ::send(s, reinterpret_cast<const char*>(data), piece, 0);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      const uint32_t wait = deadline ? ms_left(*deadline) : 0x7fffffffu;
      if ((deadline && wait == 0) || wait_socket(s, true, wait) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

enum class Read { Some, Closed, TimedOut, Failed };

// Receives what the socket has into the free end of the incoming buffer,
// waiting up to `milliseconds` (0: look now).
Read read_more(PlatTls& t, uint32_t milliseconds) {
  if (t.filled >= kIncomingSize) return Read::Failed;
  const int ready = wait_socket(t.s, false, milliseconds);
  if (ready < 0) return Read::Failed;
  if (ready == 0) return Read::TimedOut;
  const int n = ::recv(t.s, reinterpret_cast<char*>(t.incoming.get() + t.filled),
                       static_cast<int>(kIncomingSize - t.filled), 0);
  if (n == 0) return Read::Closed;
  if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? Read::TimedOut : Read::Failed;
  t.filled += static_cast<std::size_t>(n);
  return Read::Some;
}

// Keeps the last `extra` bytes of what was received (the start of records
// not yet used) at the front of the buffer.
void keep_last(PlatTls& t, std::size_t extra) {
  if (extra > t.filled) extra = t.filled;
  std::memmove(t.incoming.get(), t.incoming.get() + t.filled - extra, extra);
  t.filled = extra;
}

// A TLS record starts with its type (20 to 24) and the major version 3.
bool looks_like_tls(const uint8_t* bytes, std::size_t size) {
  if (size >= 1 && (bytes[0] < 20 || bytes[0] > 24)) return false;
  if (size >= 2 && bytes[1] != 3) return false;
  return true;
}

// Schannel's answer in words where the cause is a common one.
const char* handshake_words(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH:
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "no TLS version or cipher in common with the server";
    case SEC_E_ILLEGAL_MESSAGE:
      return "the server refused the handshake";
    case SEC_E_CERT_UNKNOWN:
    case SEC_E_NO_CREDENTIALS:
    case SEC_E_UNKNOWN_CREDENTIALS:
      return "the client certificate was refused or cannot be used";
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE:
    case SEC_E_INVALID_TOKEN:
      return "the server's handshake is invalid";
    default:
      return "the handshake failed";
  }
}

struct Outcome {
  TlsFailure failure = TlsFailure::None;
  char text[200] = "";
};

Outcome fail(TlsFailure failure, const char* format, ...) __attribute__((format(printf, 2, 3)));
Outcome fail(TlsFailure failure, const char* format, ...) {
  Outcome o;
  o.failure = failure;
  va_list args;
  va_start(args, format);
  std::vsnprintf(o.text, sizeof o.text, format, args);
  va_end(args);
  return o;
}

// Runs InitializeSecurityContext until the handshake is done: the first call
// when there is no context yet, then one call per batch of the server's
// records, whose answers go out as they come. Bytes received beyond the
// handshake stay at the front of the incoming buffer for the first receive.
Outcome handshake(PlatTls& t, const wchar_t* target, Clock::time_point deadline, uint32_t timeout_ms) {
  bool heard = t.filled > 0 || t.has_ctx;
  int incomplete_credentials = 0;
  for (;;) {
    SecBuffer out_buffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out{SECBUFFER_VERSION, 1, out_buffers};
    SecBuffer in_buffers[2] = {{static_cast<unsigned long>(t.filled), SECBUFFER_TOKEN, t.incoming.get()},
                               {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in{SECBUFFER_VERSION, 2, in_buffers};
    ULONG attributes = 0;
    const bool first = !t.has_ctx;
    const SECURITY_STATUS status =
        InitializeSecurityContextW(&t.cred, first ? nullptr : &t.ctx, const_cast<wchar_t*>(target), kContextFlags, 0,
                                   0, first ? nullptr : &in, 0, first ? &t.ctx : nullptr, &out, &attributes, nullptr);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS))
      t.has_ctx = true;
    ContextBuffer token(out_buffers[0].pvBuffer);
    if (token && out_buffers[0].cbBuffer > 0 &&
        !send_all(t.s, static_cast<const uint8_t*>(token.get()), out_buffers[0].cbBuffer, &deadline)) {
      if (ms_left(deadline) == 0)
        return fail(TlsFailure::Timeout, "no handshake within %u s", (timeout_ms + 999) / 1000);
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        return fail(TlsFailure::NotTls, "the peer closed the connection during the handshake");
    }

    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a certificate the client has not got: go on
      // without one (the server decides whether that will do).
      if (++incomplete_credentials > 2) return fail(TlsFailure::Other, "the server asks for a client certificate");
      continue;
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
      if (first)
        t.filled = 0;
      else if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0)
        keep_last(t, in_buffers[1].cbBuffer);
      else
        t.filled = 0;
      if (status == SEC_E_OK) return Outcome{};
      if (t.filled > 0) continue;
    } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
      return fail(TlsFailure::Other, "%s (0x%08lX)", handshake_words(status), static_cast<unsigned long>(status));
    }

    switch (read_more(t, ms_left(deadline))) {
      case Read::Some:
        break;
      case Read::Closed:
        return fail(TlsFailure::NotTls, "the peer closed the connection during the handshake");
      case Read::TimedOut:
        return fail(TlsFailure::Timeout, "no handshake within %u s", (timeout_ms + 999) / 1000);
      case Read::Failed:
        if (t.filled >= kIncomingSize)
          return fail(TlsFailure::Other, "the server's handshake does not fit in %u bytes",
                      static_cast<unsigned>(kIncomingSize));
        return fail(TlsFailure::NotTls, "the connection failed during the handshake");
    }
    // The server's first bytes must start a TLS record: a plain-TCP peer's
    // greeting would otherwise read as a handshake Schannel cannot parse.
    if (!heard && !looks_like_tls(t.incoming.get(), t.filled))
      return fail(TlsFailure::NotTls, "the peer answered with bytes that are no TLS record");
    heard = true;
  }
}

// ---- files --------------------------------------------------------------

// The whole of a small file, NUL-terminated, in *out; false when it cannot be read.
bool read_file(PlatformSeams& seams, const char* path, HeapBytes* out, std::size_t* size) {
  FileHolder f(plat_fopen(path, "rb"));
  if (!f) return false;
  const long long n = plat_filesize(f.get());
  if (n < 0 || n > kLargestPemFile) return false;
  HeapBytes bytes = plat_allocbytes(seams, static_cast<std::size_t>(n) + 1);
  if (!bytes) return false;
  if (n > 0 && std::fread(bytes.get(), 1, static_cast<std::size_t>(n), f.get()) != static_cast<std::size_t>(n))
    return false;
  bytes[static_cast<std::size_t>(n)] = 0;
  *out = std::move(bytes);
  *size = static_cast<std::size_t>(n);
  return true;
}

// Calls each(der, size) for every PEM block labelled `label` in text; the
// number of blocks that decoded.
template <typename Each>
int each_pem_block(PlatformSeams& seams, const char* text, const char* label, Each each) {
  char begin[64];
  char end[64];
  std::snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
  std::snprintf(end, sizeof end, "-----END %s-----", label);
  int found = 0;
  for (const char* at = std::strstr(text, begin); at; at = std::strstr(at, begin)) {
    const char* body = at + std::strlen(begin);
    const char* stop = std::strstr(body, end);
    if (!stop) break;
    const DWORD body_size = static_cast<DWORD>(stop - body);
    DWORD der_size = 0;
    if (CryptStringToBinaryA(body, body_size, CRYPT_STRING_BASE64, nullptr, &der_size, nullptr, nullptr) &&
        der_size > 0) {
      HeapBytes der = plat_allocbytes(seams, der_size);
      if (der && CryptStringToBinaryA(body, body_size, CRYPT_STRING_BASE64, der.get(), &der_size, nullptr, nullptr) &&
          each(der.get(), der_size))
        ++found;
    }
    at = stop + std::strlen(end);
  }
  return found;
}

// Adds the certificates of one PEM file to the store: how many.
int add_pem_certificates(PlatformSeams& seams, HCERTSTORE store, const char* path) {
  HeapBytes text;
  std::size_t size = 0;
  if (!read_file(seams, path, &text, &size)) return -1;
  return each_pem_block(seams, reinterpret_cast<const char*>(text.get()), "CERTIFICATE", [&](const BYTE* der, DWORD n) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, n, CERT_STORE_ADD_USE_EXISTING,
                                            nullptr) != FALSE;
  });
}

// The CA certificates of a PEM file, or of every file in a folder, in a
// store of their own.
Outcome load_cas(PlatformSeams& seams, const char* path, Store* out) {
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return fail(TlsFailure::Other, "no certificate store (error %lu)", GetLastError());
  const DWORD attributes = GetFileAttributesA(path);
  int count = 0;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    char pattern[MAX_PATH];
    std::snprintf(pattern, sizeof pattern, "%s\\*", path);
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        char file[MAX_PATH];
        if (std::snprintf(file, sizeof file, "%s\\%s", path, entry.cFileName) >= static_cast<int>(sizeof file))
          continue;
        count += std::max(0, add_pem_certificates(seams, store.get(), file));
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
  } else {
    const int added = add_pem_certificates(seams, store.get(), path);
    if (added < 0) return fail(TlsFailure::BadClientFiles, "CA %s: cannot be read", path);
    count = added;
  }
  if (count == 0) return fail(TlsFailure::BadClientFiles, "CA %s: no certificate in it", path);
  *out = std::move(store);
  return Outcome{};
}

// One DER element of the given tag at p: its contents, p moved past it.
bool der_element(const BYTE*& p, const BYTE* end, BYTE tag, const BYTE** content, std::size_t* size) {
  if (end - p < 2 || p[0] != tag) return false;
  std::size_t n = p[1];
  p += 2;
  if (n & 0x80) {
    const std::size_t count = n & 0x7f;
    if (count == 0 || count > 4 || static_cast<std::size_t>(end - p) < count) return false;
    n = 0;
    for (std::size_t i = 0; i < count; ++i) n = n << 8 | *p++;
  }
  if (static_cast<std::size_t>(end - p) < n) return false;
  *content = p;
  *size = n;
  p += n;
  return true;
}

// The PKCS #1 RSA key inside a PKCS #8 PrivateKeyInfo: SEQUENCE { version,
// AlgorithmIdentifier (rsaEncryption), OCTET STRING key }. Read here: not
// every CryptoAPI decodes PKCS_PRIVATE_KEY_INFO (Wine's does not).
bool pkcs8_rsa_key(const BYTE* der, std::size_t size, const BYTE** key, std::size_t* key_size) {
  static constexpr BYTE kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  const BYTE* p = der;
  const BYTE* info = nullptr;
  std::size_t info_size = 0;
  if (!der_element(p, der + size, 0x30, &info, &info_size)) return false;
  const BYTE* at = info;
  const BYTE* end = info + info_size;
  const BYTE* part = nullptr;
  std::size_t part_size = 0;
  if (!der_element(at, end, 0x02, &part, &part_size)) return false;  // version
  if (!der_element(at, end, 0x30, &part, &part_size)) return false;  // algorithm
  const BYTE* oid = nullptr;
  std::size_t oid_size = 0;
  const BYTE* in_algorithm = part;
  if (!der_element(in_algorithm, part + part_size, 0x06, &oid, &oid_size) || oid_size != sizeof kRsaEncryption ||
      std::memcmp(oid, kRsaEncryption, oid_size) != 0)
    return false;
  return der_element(at, end, 0x04, key, key_size);
}

// The client's certificate (first PEM certificate of cert_file) with its RSA
// private key (PKCS #8 "PRIVATE KEY" or PKCS #1 "RSA PRIVATE KEY" of key_file)
// imported into a key container of the session's own.
Outcome load_client(const char* cert_file, const char* key_file, PlatTls& t) {
  HeapBytes text;
  std::size_t size = 0;
  if (!read_file(*t.seams, cert_file, &text, &size))
    return fail(TlsFailure::BadClientFiles, "client certificate %s: cannot be read", cert_file);
  PCCERT_CONTEXT made = nullptr;
  each_pem_block(*t.seams, reinterpret_cast<const char*>(text.get()), "CERTIFICATE", [&](const BYTE* der, DWORD n) {
    if (!made) made = CertCreateCertificateContext(X509_ASN_ENCODING, der, n);
    return made != nullptr;
  });
  Cert cert(made);
  if (!cert) return fail(TlsFailure::BadClientFiles, "client certificate %s: no certificate in it", cert_file);

  if (!read_file(*t.seams, key_file, &text, &size))
    return fail(TlsFailure::BadClientFiles, "client key %s: cannot be read", key_file);
  HeapBytes rsa_der;
  DWORD rsa_size = 0;
  auto keep = [&](const BYTE* der, DWORD n) {
    if (rsa_der) return false;
    rsa_der = plat_allocbytes(*t.seams, n);
    if (!rsa_der) return false;
    std::memcpy(rsa_der.get(), der, n);
    rsa_size = n;
    return true;
  };
  const char* key_text = reinterpret_cast<const char*>(text.get());
  if (each_pem_block(*t.seams, key_text, "PRIVATE KEY", [&](const BYTE* der, DWORD n) {
        const BYTE* rsa = nullptr;
        std::size_t rsa_key_size = 0;
        return pkcs8_rsa_key(der, n, &rsa, &rsa_key_size) && keep(rsa, static_cast<DWORD>(rsa_key_size));
      }) == 0)
    each_pem_block(*t.seams, key_text, "RSA PRIVATE KEY", keep);
  if (!rsa_der) return fail(TlsFailure::BadClientFiles, "client key %s: no RSA private key in it", key_file);

  BYTE* blob = nullptr;
  DWORD blob_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa_der.get(), rsa_size, CRYPT_DECODE_ALLOC_FLAG,
                           nullptr, &blob, &blob_size))
    return fail(TlsFailure::BadClientFiles, "client key %s: not a usable RSA key", key_file);
  std::unique_ptr<void, LocalMemoryFree> hold_blob(blob);

  std::swprintf(t.client_key.container, std::size(t.client_key.container), L"qvapi32a-tls-%lu-%p",
                GetCurrentProcessId(), static_cast<void*>(&t));
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, t.client_key.container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_NEWKEYSET))
    return fail(TlsFailure::BadClientFiles, "client key %s: no key container (error %lu)", key_file, GetLastError());
  t.client_key.made = true;
  HCRYPTKEY key = 0;
  // Schannel's helpers may take the key out of the container again: exportable.
  const BOOL imported = CryptImportKey(provider, blob, blob_size, 0, CRYPT_EXPORTABLE, &key);
  if (imported) CryptDestroyKey(key);
  CryptReleaseContext(provider, 0);
  if (!imported) return fail(TlsFailure::BadClientFiles, "client key %s: cannot be imported", key_file);

  CRYPT_KEY_PROV_INFO where{};
  where.pwszContainerName = t.client_key.container;
  where.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  where.dwProvType = PROV_RSA_AES;
  where.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &where))
    return fail(TlsFailure::BadClientFiles, "client certificate %s: cannot be tied to its key", cert_file);
  t.client_cert = std::move(cert);
  return Outcome{};
}

// ---- credentials ----------------------------------------------------------

// Schannel's client credentials, TLS 1.2 at least. The newer form (which also
// offers TLS 1.3) first; systems that know only the older one get TLS 1.2.
SECURITY_STATUS acquire_credentials(PlatTls& t) {
  constexpr DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_NO_SERVERNAME_CHECK;
  PCCERT_CONTEXT certs[1] = {t.client_cert.get()};
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      static_cast<DWORD>(SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  if (t.client_cert) {
    modern.cCreds = 1;
    modern.paCred = certs;
  }
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                     SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr,
                                                     &t.cred, nullptr);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.dwFlags = flags;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    if (t.client_cert) {
      older.cCreds = 1;
      older.paCred = certs;
    }
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                       &older, nullptr, nullptr, &t.cred, nullptr);
  }
  t.has_cred = status == SEC_E_OK;
  return status;
}

// ---- the server's certificate ------------------------------------------------

// The 4 or 16 bytes of an IPv4 or IPv6 address text; 0 when it is no address.
std::size_t address_bytes(const char* text, uint8_t* out) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text, nullptr, &hints, &found) != 0 || !found) return 0;
  std::size_t n = 0;
  if (found->ai_family == AF_INET) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    n = 4;
  } else if (found->ai_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr, 16);
    n = 16;
  }
  ::freeaddrinfo(found);
  return n;
}

// Whether the certificate names the address among its subject's other names
// (iPAddress entries; a common name never stands for an address).
bool names_address(PCCERT_CONTEXT cert, const uint8_t* address, std::size_t size) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!extension) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD names_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &names_size))
    return false;
  std::unique_ptr<void, LocalMemoryFree> hold(names);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == size &&
        std::memcmp(entry.IPAddress.pbData, address, size) == 0)
      return true;
  }
  return false;
}

// The chain from the server's certificate to a trusted CA (one of the CA
// file's, or the system's when there is none), its dates and its name.
Outcome verify_server(PCCERT_CONTEXT server, HCERTSTORE cas, const char* ca_file, const char* name) {
  // The chain may use the certificates the server sent and the CA file's.
  Store pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!pool) return fail(TlsFailure::Other, "no certificate store (error %lu)", GetLastError());
  if (server->hCertStore) CertAddStoreToCollection(pool.get(), server->hCertStore, 0, 0);
  if (cas) CertAddStoreToCollection(pool.get(), cas, 0, 0);

  char usage_oid[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[1] = {usage_oid};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT made = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, pool.get(), &para, 0, nullptr, &made))
    return fail(TlsFailure::Other, "the certificate's chain cannot be built (error %lu)", GetLastError());
  Chain chain(made);

  DWORD ignore = 0;
  if (cas) {
    // Trusted only through a certificate of the CA file: the system's roots
    // do not count for a profile that names its own CA. (A CA file may hold
    // an intermediate CA: the chain may end there.)
    bool anchored = false;
    if (chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      for (DWORD i = 0; i < simple->cElement && !anchored; ++i) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(cas, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                          simple->rgpElement[i]->pCertContext, nullptr);
        if (found) {
          anchored = true;
          CertFreeCertificateContext(found);
        }
      }
    }
    if (!anchored)
      return fail(TlsFailure::UnknownAuthority, "the certificate was not issued by a CA of %s", ca_file);
    ignore |= kIgnoreUnknownCa;
  }
  // Whatever the policy says (Wine's passes a chain that ends before any
  // root): a chain that stops short of a trusted root, or a signature that
  // does not hold, is no chain to a trusted CA.
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  const DWORD broken = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC |
                       (cas ? 0 : CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (trust & broken)
    return fail(TlsFailure::UnknownAuthority,
                "the certificate's chain does not lead to a trusted CA (trust status 0x%08lX)",
                static_cast<unsigned long>(trust));

  uint8_t address[16];
  const std::size_t address_size = address_bytes(name, address);
  wchar_t wide_name[256] = L"";
  if (address_size == 0 && MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name, std::size(wide_name)) == 0)
    return fail(TlsFailure::NameMismatch, "the name %s is too long to verify", name);
  if (address_size > 0) ignore |= kIgnoreName;

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ignore;
  ssl.pwszServerName = address_size > 0 ? nullptr : wide_name;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = (ignore & kIgnoreUnknownCa) ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result))
    return fail(TlsFailure::Other, "the certificate cannot be checked (error %lu)", GetLastError());
  const unsigned long code = static_cast<unsigned long>(result.dwError);
  switch (static_cast<HRESULT>(result.dwError)) {
    case 0:
      break;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDCA:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_ROLE:
    case TRUST_E_CERT_SIGNATURE:
    case TRUST_E_BASIC_CONSTRAINTS:
      return fail(TlsFailure::UnknownAuthority, "the certificate's chain does not lead to a trusted CA (0x%08lX)",
                  code);
    case CERT_E_CN_NO_MATCH:
      return fail(TlsFailure::NameMismatch, "the certificate is not for %s", name);
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return fail(TlsFailure::Expired, "the certificate has expired or is not yet valid");
    case CERT_E_WRONG_USAGE:
      return fail(TlsFailure::Other, "the certificate is not for a TLS server (0x%08lX)", code);
    default:
      return fail(TlsFailure::Other, "the certificate was refused (0x%08lX)", code);
  }
  if (address_size > 0 && !names_address(server, address, address_size))
    return fail(TlsFailure::NameMismatch, "the certificate is not for %s", name);
  return Outcome{};
}

void base64(const uint8_t* data, std::size_t size, char* out) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < size; i += 3) {
    const uint32_t a = data[i];
    const uint32_t b = i + 1 < size ? data[i + 1] : 0;
    const uint32_t c = i + 2 < size ? data[i + 2] : 0;
    const uint32_t v = a << 16 | b << 8 | c;
    *out++ = kDigits[v >> 18 & 63];
    *out++ = kDigits[v >> 12 & 63];
    *out++ = i + 1 < size ? kDigits[v >> 6 & 63] : '=';
    *out++ = i + 2 < size ? kDigits[v & 63] : '=';
  }
  *out = '\0';
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo, base64 as a pin
// writes it (45 bytes with the NUL).
bool public_key_pin(PCCERT_CONTEXT cert, char* out) {
  BYTE* der = nullptr;
  DWORD der_size = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                           CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &der_size))
    return false;
  std::unique_ptr<void, LocalMemoryFree> hold(der);
  BYTE digest[32];
  DWORD digest_size = sizeof digest;
  if (!CryptHashCertificate2(L"SHA256", 0, nullptr, der, der_size, digest, &digest_size) ||
      digest_size != sizeof digest)
    return false;
  base64(digest, sizeof digest, out);
  return true;
}

// The pin text may hold several pins, "sha256//A;sha256//B"; any one matches.
bool pin_matches(const char* pins, const char* key) {
  const std::size_t key_size = std::strlen(key);
  const char* p = pins;
  while (*p != '\0') {
    while (*p == ' ' || *p == ';') ++p;
    const char* end = std::strchr(p, ';');
    if (!end) end = p + std::strlen(p);
    static constexpr char kPrefix[] = "sha256//";
    if (static_cast<std::size_t>(end - p) == key_size + sizeof kPrefix - 1 &&
        std::strncmp(p, kPrefix, sizeof kPrefix - 1) == 0 && std::strncmp(p + sizeof kPrefix - 1, key, key_size) == 0)
      return true;
    p = end;
  }
  return false;
}

const char* protocol_name(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
  return "TLS";
}

// A close_notify, sent without waiting for the socket: best effort.
void send_close_notify(PlatTls& t) {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
  SecBufferDesc control_desc{SECBUFFER_VERSION, 1, control};
  if (ApplyControlToken(&t.ctx, &control_desc) != SEC_E_OK) return;
  SecBuffer out_buffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc out{SECBUFFER_VERSION, 1, out_buffers};
  ULONG attributes = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(&t.cred, &t.ctx, nullptr, kContextFlags, 0, 0, nullptr, 0,
                                                            nullptr, &out, &attributes, nullptr);
  ContextBuffer token(out_buffers[0].pvBuffer);
  if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && token && out_buffers[0].cbBuffer > 0)
    ::send(t.s, static_cast<const char*>(token.get()), static_cast<int>(out_buffers[0].cbBuffer), 0);
}

}  // namespace

PlatTls* plat_tlsopen(PlatformSeams& seams, PlatSocket s, const PlatTlsOptions& options, uint32_t timeout_ms,
                      TlsFailure* failure, char* detail, std::size_t detail_size) {
  TlsFailure ignored;
  if (!failure) failure = &ignored;
  *failure = TlsFailure::Other;
  char scratch[1];
  if (!detail || detail_size == 0) {
    detail = scratch;
    detail_size = sizeof scratch;
  }
  detail[0] = '\0';
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto give_up = [&](const Outcome& o) -> PlatTls* {
    *failure = o.failure;
    say(detail, detail_size, o.text);
    return nullptr;
  };

  const char* name = options.server_name ? options.server_name : "";
  const char* ca_file = options.ca_file ? options.ca_file : "";
  const char* cert_file = options.cert_file ? options.cert_file : "";
  const char* key_file = options.key_file ? options.key_file : "";
  if (options.verify && name[0] == '\0')
    return give_up(fail(TlsFailure::NameMismatch, "no name to verify the certificate against"));

  std::unique_ptr<PlatTls> t(new (std::nothrow) PlatTls);
  if (!t) return give_up(fail(TlsFailure::Other, "out of memory"));
  t->s = static_cast<SOCKET>(s);
  t->seams = &seams;
  t->incoming = plat_allocbytes(seams, kIncomingSize);
  if (!t->incoming) return give_up(fail(TlsFailure::Other, "out of memory"));

  Store cas;
  if (ca_file[0] != '\0') {
    const Outcome loaded = load_cas(seams, ca_file, &cas);
    if (loaded.failure != TlsFailure::None) return give_up(loaded);
  }
  if (cert_file[0] != '\0' || key_file[0] != '\0') {
    const Outcome loaded = load_client(cert_file[0] ? cert_file : key_file, key_file[0] ? key_file : cert_file, *t);
    if (loaded.failure != TlsFailure::None) return give_up(loaded);
  }
  const SECURITY_STATUS acquired = acquire_credentials(*t);
  if (acquired != SEC_E_OK)
    return give_up(fail(t->client_cert ? TlsFailure::BadClientFiles : TlsFailure::Other,
                        "Schannel refused the credentials (0x%08lX)", static_cast<unsigned long>(acquired)));

  // The name goes out as SNI; an address does not (TLS names hosts only).
  uint8_t address[16];
  wchar_t target[256] = L"";
  const bool named = name[0] != '\0' && address_bytes(name, address) == 0;
  if (named && MultiByteToWideChar(CP_UTF8, 0, name, -1, target, std::size(target)) == 0)
    return give_up(fail(TlsFailure::NameMismatch, "the name %s is too long to verify", name));
  const Outcome shaken = handshake(*t, named ? target : nullptr, deadline, timeout_ms);
  if (shaken.failure != TlsFailure::None) return give_up(shaken);

  // Schannel may let an older version through where the system allows it
  // (Wine's does): refused here, before anything of the caller's is sent.
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(&t->ctx, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
      !(connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT))) {
    send_close_notify(*t);
    return give_up(fail(TlsFailure::Other, "the server speaks a TLS version older than 1.2 (protocol 0x%lX)",
                        static_cast<unsigned long>(connection.dwProtocol)));
  }
  PCCERT_CONTEXT remote = nullptr;
  if (QueryContextAttributesW(&t->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK || !remote) {
    send_close_notify(*t);
    return give_up(fail(TlsFailure::Other, "the server sent no certificate"));
  }
  Cert server(remote);
  if (options.verify) {
    const Outcome verified = verify_server(server.get(), cas.get(), ca_file, name);
    if (verified.failure != TlsFailure::None) {
      send_close_notify(*t);
      return give_up(verified);
    }
  }
  if (options.pin && options.pin[0] != '\0') {
    char key[48] = "";
    if (!public_key_pin(server.get(), key) || !pin_matches(options.pin, key)) {
      send_close_notify(*t);
      return give_up(fail(TlsFailure::PinMismatch, "the server's key is sha256//%s", key));
    }
  }

  if (QueryContextAttributesW(&t->ctx, SECPKG_ATTR_STREAM_SIZES, &t->sizes) != SEC_E_OK ||
      t->sizes.cbMaximumMessage == 0) {
    send_close_notify(*t);
    return give_up(fail(TlsFailure::Other, "Schannel gave no record sizes"));
  }
  t->outgoing = plat_allocbytes(seams, t->sizes.cbHeader + t->sizes.cbMaximumMessage + t->sizes.cbTrailer);
  if (!t->outgoing) return give_up(fail(TlsFailure::Other, "out of memory"));
  // What arrived after the handshake is the first sealed data.
  t->sealed_at = 0;

  std::snprintf(detail, detail_size, "%s, Schannel, %lu-bit cipher", protocol_name(connection.dwProtocol),
                static_cast<unsigned long>(connection.dwCipherStrength));
  *failure = TlsFailure::None;
  return t.release();
}

long long plat_tlssend(PlatTls* tls, const uint8_t* data, std::size_t length) {
  if (!tls || (!data && length > 0)) return -1;
  const SecPkgContext_StreamSizes& sizes = tls->sizes;
  uint8_t* record = tls->outgoing.get();
  std::size_t sent = 0;
  while (sent < length) {
    const std::size_t piece = std::min<std::size_t>(length - sent, sizes.cbMaximumMessage);
    std::memcpy(record + sizes.cbHeader, data + sent, piece);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {static_cast<unsigned long>(piece), SECBUFFER_DATA, record + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + piece},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&tls->ctx, 0, &message, 0) != SEC_E_OK) return -1;
    const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (!send_all(tls->s, record, total, nullptr)) return -1;
    sent += piece;
  }
  return static_cast<long long>(sent);
}

long long plat_tlsrecvwait(PlatTls* tls, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds) {
  if (!tls || !buffer) return -1;
  PlatTls& t = *tls;
  if (capacity == 0) return kNothingWaiting;
  if (t.plain_size > 0) {
    const std::size_t n = std::min(capacity, t.plain_size);
    std::memcpy(buffer, t.incoming.get() + t.plain_at, n);
    t.plain_at += n;
    t.plain_size -= n;
    return static_cast<long long>(n);
  }
  if (t.closed) return 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The delivered records go; what is still sealed moves to the front.
    if (t.sealed_at > 0) keep_last(t, t.filled - t.sealed_at);
    t.sealed_at = 0;
    t.plain_at = 0;
    if (t.filled > 0) {
      SecBuffer buffers[4] = {{static_cast<unsigned long>(t.filled), SECBUFFER_DATA, t.incoming.get()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
      // The record's type, in the clear before TLS 1.3: 21 is an alert.
      const bool alert = t.incoming[0] == 21;
      const SECURITY_STATUS status = DecryptMessage(&t.ctx, &message, 0, nullptr);
      if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
        std::size_t extra = 0;
        for (const SecBuffer& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0 && status == SEC_E_OK) {
            // Decrypted in place: the data lies within what was received.
            const uint8_t* at = static_cast<const uint8_t*>(b.pvBuffer);
            if (at < t.incoming.get() || at + b.cbBuffer > t.incoming.get() + t.filled) return -1;
            t.plain_at = static_cast<std::size_t>(at - t.incoming.get());
            t.plain_size = b.cbBuffer;
          }
          if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
        }
        t.sealed_at = t.filled - std::min(extra, t.filled);
        // The server's close_notify. Windows says so; Wine's Schannel returns
        // it as a record without data, whose type tells it from an empty one.
        if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert && t.plain_size == 0)) {
          t.closed = true;
          return 0;
        }
        if (status == SEC_I_RENEGOTIATE) {
          // The server's handshake messages are in what is left: Schannel takes
          // them through InitializeSecurityContext.
          keep_last(t, t.filled - t.sealed_at);
          t.sealed_at = 0;
          t.plain_size = 0;
          const Outcome o = handshake(t, nullptr, Clock::now() + std::chrono::milliseconds(kRenegotiateMs),
                                      kRenegotiateMs);
          if (o.failure != TlsFailure::None) return -1;
          continue;
        }
        if (t.plain_size > 0) return plat_tlsrecvwait(tls, buffer, capacity, 0);
        continue;
      }
      if (status != SEC_E_INCOMPLETE_MESSAGE) return -1;
    }
    switch (read_more(t, ms_left(deadline))) {
      case Read::Some:
        continue;
      case Read::Closed:
        // Closed without a close_notify: as closed (the frames above tell a
        // cut message from a whole one).
        t.closed = true;
        return 0;
      case Read::TimedOut:
        return kNothingWaiting;
      case Read::Failed:
        return -1;
    }
  }
}

void plat_tlsclose(PlatTls* tls) {
  if (!tls) return;
  if (!tls->closed) send_close_notify(*tls);
  delete tls;
}
