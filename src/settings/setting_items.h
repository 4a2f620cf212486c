// The settings provider contract: a function that answers numbered setting
// items of a profile. Parts of the library below settings receive a provider
// from the connection set-up and include only this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "diag/text.h"

// Every answer buffer handed to a provider has this size; a provider never
// writes more (the joined address answers are the longest).
inline constexpr std::size_t kSettingAnswerSize = 512;

// A provider answers (profile name, item code, answer buffer of
// kSettingAnswerSize bytes) with 0 when answered, negative otherwise. It is
// either a plain function or a function with a context of its owner's, so
// that answering needs no process-wide state.
class SettingsProvider {
 public:
  using Plain = int16_t (*)(const char* profile, int item, char* answer);
  using WithContext = int16_t (*)(void* context, const char* profile, int item, char* answer);

  SettingsProvider() = default;
  SettingsProvider(std::nullptr_t) {}
  // Any function (or capture-free lambda) of the plain form.
  template <class F>
    requires(std::is_convertible_v<F, Plain> && !std::is_same_v<F, std::nullptr_t>)
  SettingsProvider(F f) : plain_(f) {}
  // has_file: the answers come from a settings file, so that what is read
  // from it once (the library defaults) need not be read again.
  SettingsProvider(WithContext answer, void* context, bool has_file)
      : with_context_(answer), context_(context), has_file_(has_file) {}

  int16_t operator()(const char* profile, int item, char* answer) const {
    return with_context_ ? with_context_(context_, profile, item, answer) : plain_(profile, item, answer);
  }
  explicit operator bool() const { return plain_ != nullptr || with_context_ != nullptr; }
  bool operator==(Plain f) const { return with_context_ == nullptr && plain_ == f; }
  bool has_file() const { return has_file_; }

 private:
  Plain plain_ = nullptr;
  WithContext with_context_ = nullptr;
  void* context_ = nullptr;
  bool has_file_ = false;
};

enum SettingItem : int {
  kItemSourceId = 1,
  kItemPassword = 2,
  kItemConnectionType = 3,
  kItemDefaultTimeout = 4,
  kItemModemInit = 5,
  kItemCompress = 6,
  kItemEncrypt = 7,
  kItemBaud = 8,
  kItemDebugLevel = 9,
  kItemValidateSize = 10,
  kItemAutoUpdate = 12,
  kItemSecurityVersion = 13,
  kItemPackageCode = 101,
  kItemDte = 102,
  kItemDte2 = 103,
  kItemTransport = 104,
  kItemNumber = 105,
  kItemNumber2 = 106,
  kItemSerialPort = 107,
  kItemDialMode = 108,
  kItemReplyTimeout = 109,
  kItemNui = 110,
  kItemAddress = 111,
  kItemAddress2 = 112,
  kItemStatsFile = 113,
  // TLS on a TCP profile. Unanswered means the key is absent: the default
  // holds (TLS off; the system's CA store; the address tried as the name; no
  // client certificate; no pin; verification on).
  kItemTls = 120,            // "y" or "n"
  kItemTlsCaFile = 121,      // a CA file or directory
  kItemTlsServerName = 122,  // the name the certificate must carry
  kItemTlsCertFile = 123,    // the client's certificate (PEM)
  kItemTlsKeyFile = 124,     // its private key (PEM)
  kItemTlsPin = 125,         // sha256//BASE64 of the server's public key
  kItemTlsVerify = 126,      // "n" turns certificate and name verification off
};

// Asks one item of a profile; on an answer, copies it into a fixed field of
// `size` bytes (cut to fit) and returns true. Unanswered, the field is left as
// it was.
inline bool cfg_ask(SettingsProvider provider, const char* profile, int item, char* field, std::size_t size) {
  char answer[kSettingAnswerSize] = "";
  if (!provider || provider(profile, item, answer) != 0) return false;
  answer[kSettingAnswerSize - 1] = '\0';
  txt_copycut(field, size, answer);
  return true;
}

