// The library's settings provider: numbered items answered from qvbroker.ini
// or with fixed answers.
#include "settings/settings_provider.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/failure.h"
#include "diag/text.h"
#include "diag/text_number.h"
#include "settings/ini_reader.h"

namespace {

constexpr const char* kFormatTag = "qvbrok01";
// The fallback reply time-out, in seconds. The literal "25" written into answers elsewhere in this
// file must stay equal to it.
constexpr int32_t kFallbackTimeout = 25;
// defaulttimeout is taken only from this value up. For example, 10 or 30 is used as given, but 8
// gives way to 25.
constexpr int32_t kMinimumTimeout = 10;
// An item left unanswered on purpose: nothing is recorded.
constexpr int16_t kUnanswered = -1;
// The same failure is raised for a null answer buffer and for an item number that no case handles.
constexpr Failure kUnknownItem{ErrorClass::Config, kErrUnknownItem};

// One question to the settings: where they are, and what the answer tells
// beyond its text.
struct Reading {
  Diagnostics& diag;
  const SettingsSource& source;
  // When the caller passes no ItemNote, this is bound to a local one that is discarded, so writes
  // to note never need a null check.
  ItemNote& note;

  // Reads one key of the settings file into the answer. The reader writes at
  // most kIniValueSize bytes, well within an answer buffer.
  int16_t read_setting(const char* section, const char* key, char* answer) const {
    static_assert(kIniValueSize <= kSettingAnswerSize);
    return cfg_readini(diag, source, section, key, answer);
  }
  // A key matched whole, whose absence is no error: the default holds.
  int16_t find_setting(const char* section, const char* key, char* answer) const {
    // Diagnostics are not passed to cfg_findini, so a missing key records nothing and returns
    // kUnanswered.
    return cfg_findini(source, section, key, answer) ? 0 : kUnanswered;
  }
};

// Only the TLS case labels in cfg_getitem call this, and the default serves kItemTlsVerify. A new
// TLS item needs its own case here, or it will read "tlsverify".
const char* tls_key(int item) {
  switch (item) {
    case kItemTls: return "tls";
    case kItemTlsCaFile: return "tlscafile";
    case kItemTlsServerName: return "tlsservername";
    case kItemTlsCertFile: return "tlscertfile";
    case kItemTlsKeyFile: return "tlskeyfile";
    case kItemTlsPin: return "tlspin";
    default: return "tlsverify";
  }
}

void answer_text(char* answer, const char* text) { txt_copycut(answer, kSettingAnswerSize, text); }

// Port numbers 1..4 name the first COM ports; tty and cua names get /dev/
// in front unless they carry it already.
void rewrite_port(char* answer) {
  // Only an exact "1" to "4" is rewritten: "2" becomes "com2", while "12" or "5" is kept as read.
  static constexpr const char* kComPorts[] = {"com1", "com2", "com3", "com4"};
  for (int i = 0; i < 4; ++i) {
    const char digit[2] = {static_cast<char>('1' + i), '\0'};
    if (std::strcmp(answer, digit) == 0) {
      answer_text(answer, kComPorts[i]);
      break;
    }
  }
  // A copy is needed because snprintf cannot read from the buffer it writes.
  char value[kSettingAnswerSize];
  for (const char* kind : {"tty", "cua"}) {
    // Once one kind has added the prefix, the answer contains "/dev/", so the other kind adds
    // nothing more. For example, "ttyS0" becomes "/dev/ttyS0", and "/dev/cua0" stays as it is.
    if (std::strstr(answer, kind) && !std::strstr(answer, "/dev/")) {
      txt_copycut(value, sizeof value, answer);
      std::snprintf(answer, kSettingAnswerSize, "/dev/%s", value);
    }
  }
}

// The reply time-out of the profile in use, whatever profile was asked:
// defaulttimeout when it is at least 10 seconds, else 25.
int16_t reply_timeout(const Reading& r, char* answer) {
  char value[kIniValueSize];
  // answer first holds the connection type and serves as the section name for the next read, then
  // it is overwritten. For example, connectiontype=IP with [IP] defaulttimeout=30 gives "30" and a
  // note of 30.
  if (r.read_setting("settings", "connectiontype", answer) == 0 &&
      r.read_setting(answer, "defaulttimeout", value) == 0 && txt_decimal(value) >= kMinimumTimeout) {
    answer_text(answer, value);
    r.note.reply_timeout = txt_decimal(value);
    return 0;
  }
  answer_text(answer, "25");
  r.note.reply_timeout = kFallbackTimeout;
  return 0;
}

// address:port of the profile; the second address takes port2, else port.
int16_t network_address(const Reading& r, const char* profile, bool second, char* answer) {
  char port[kIniValueSize] = "";
  r.read_setting(profile, "port", port);
  if (second) r.read_setting(profile, "port2", port);
  // Cleared so strlen below measures a terminated string even if the address read writes nothing.
  answer[0] = '\0';
  int16_t result = r.read_setting(profile, second ? "address2" : "address", answer);
  std::size_t n = std::strlen(answer);
  // Bounded by the room left after the address, so a long port is cut rather than overflowing.
  std::snprintf(answer + n, kSettingAnswerSize - n, ":%s", port);
  return result;
}

}  // namespace

int16_t cfg_getitem(Diagnostics& d, const SettingsSource& source, const char* profile, int item, char* answer,
                    ItemNote* note) {
  // A null profile is read as an empty section name.
  if (!profile) profile = "";
  if (!answer) return err_raise(d, kUnknownItem);
  ItemNote dropped;
  const Reading r{d, source, note ? *note : dropped};
  switch (item) {
    case kItemSourceId:
      return r.read_setting("user", "sourceid", answer);
    case kItemPassword:
      return r.read_setting("user", "password", answer);
    case kItemConnectionType:
      return r.read_setting("settings", "connectiontype", answer);
    case kItemDefaultTimeout:
      answer_text(answer, "25");
      r.note.reply_timeout = kFallbackTimeout;
      return 0;
    case kItemModemInit:
      return r.read_setting(profile, "init", answer);
    case kItemCompress:
      answer_text(answer, "1");
      return 0;
    case kItemEncrypt:
      answer_text(answer, "0");
      return 0;
    case kItemBaud: {
      char tag[kIniValueSize];
      // The Version check only sets the note; the baud is read and returned either way.
      if (r.read_setting("settings", "Version", tag) != 0 || !txt_equalnocase(tag, kFormatTag))
        r.note.unknown_format = true;
      return r.read_setting(profile, "baud", answer);
    }
    case kItemDebugLevel:
      r.read_setting("settings", "Debuglevel", answer);
      answer_text(answer, "1");
      return 0;
    case kItemValidateSize:
      answer_text(answer, "0");
      // The text "0" is written, but kUnanswered tells the caller that nothing is answered.
      return kUnanswered;
    case kItemAutoUpdate:
      return r.read_setting("settings", "Autoupdate", answer);
    case kItemSecurityVersion:
      return r.read_setting("settings", "SecurityVersion", answer);
    case kItemPackageCode:
      // SourceType takes precedence. packagecode is read only when SourceType cannot be read.
      if (r.read_setting("user", "SourceType", answer) == 0) return 0;
      return r.read_setting("user", "packagecode", answer);
    case kItemDte:
      return r.read_setting(profile, "DTE", answer);
    case kItemDte2:
      return r.read_setting(profile, "DTE2", answer);
    case kItemTransport:
      // The transport is chosen from the profile name, with case ignored, and not from the file.
      answer_text(answer, txt_equalnocase(profile, "IP") ? "IP" : "ASYNC");
      return 0;
    case kItemNumber:
      return r.read_setting(profile, "number", answer);
    case kItemNumber2:
      return r.read_setting(profile, "number2", answer);
    case kItemSerialPort: {
      int16_t result = r.read_setting(profile, "port", answer);
      if (result == 0) rewrite_port(answer);
      return result;
    }
    case kItemDialMode:
      // The dial mode answer is the profile name itself.
      answer_text(answer, profile);
      return 0;
    case kItemReplyTimeout:
      return reply_timeout(r, answer);
    case kItemNui:
      return r.read_setting(profile, "nui", answer);
    case kItemAddress:
      return network_address(r, profile, false, answer);
    case kItemAddress2:
      return network_address(r, profile, true, answer);
    case kItemStatsFile:
      answer_text(answer, "stats.txt");
      return 0;
    case kItemTls:
    case kItemTlsCaFile:
    case kItemTlsServerName:
    case kItemTlsCertFile:
    case kItemTlsKeyFile:
    case kItemTlsPin:
    case kItemTlsVerify:
      return r.find_setting(profile, tls_key(item), answer);
    default:
      return err_raise(d, kUnknownItem);
  }
}

namespace {

// The provider callback. The context is the SettingsReading given to cfg_fileprovider, and no
// ItemNote is passed, so notes are dropped.
int16_t answer_from_source(void* context, const char* profile, int item, char* answer) {
  const auto& reading = *static_cast<const SettingsReading*>(context);
  return cfg_getitem(reading.diag, reading.source, profile, item, answer);
}

}  // namespace

SettingsProvider cfg_fileprovider(const SettingsReading& reading) {
  // The cast only fits the provider's void* context; answer_from_source only reads through it. The
  // last argument is false exactly when the source is a file with an empty path.
  return SettingsProvider(answer_from_source, const_cast<SettingsReading*>(&reading), !reading.source.empty());
}
