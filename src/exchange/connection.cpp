// The connection table and the set-up of a connection from a profile.
#include "exchange/connection.h"

#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text_number.h"
#include "settings/library_defaults.h"
#include "transport/transport.h"

Connection connection_table[kConnectionSlots];

namespace {

// The defaults are loaded once per process, at the first successful set-up
// that has a settings file to read them from.
bool defaults_loaded = false;

constexpr uint8_t kSlotTaken = 0xFF;

// Asks one item; on an answer, copies it into field (cut to fit) and returns true.
bool ask(SettingsProvider provider, const char* profile, int item, char* field, std::size_t size) {
  char answer[kSettingAnswerSize] = {};
  if (provider == nullptr || provider(profile, item, answer) != 0) return false;
  answer[kSettingAnswerSize - 1] = '\0';
  cfg_copyanswer(field, size, answer);
  return true;
}

// The low 8 bits of a decimal answer.
uint8_t low8(const char* text) { return static_cast<uint8_t>(txt_decimal(text) & 0xFF); }

bool equal_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

// A failure after the slot was taken: record it, give the slot back.
int16_t fail_open(Connection* conn, Connection** out, int16_t error_class, int16_t error_code) {
  const int16_t result = err_fail(error_class, error_code);
  xch_freeconnection(conn);
  *out = nullptr;
  return result;
}

enum class AutoUpdateAnswer { None, Yes, Other };

}  // namespace

int16_t xch_newconnection(Connection** out) {
  for (int i = 0; i < kConnectionSlots; ++i) {
    Connection& slot = connection_table[i];
    if (slot.in_use != 0) continue;
    slot = Connection{};
    slot.slot_index = static_cast<uint16_t>(i);
    slot.timeout = static_cast<uint32_t>(cfg_defaults().default_timeout);
    slot.compress = 1;
    slot.in_use = kSlotTaken;
    *out = &slot;
    return 0;
  }
  return err_fail(QV_ERR_RESOURCE, kErrNoSlot);
}

int16_t xch_freeconnection(Connection* conn) {
  if (conn != nullptr) conn->in_use = 0;
  return 0;
}

int16_t xch_open(const char* profile, Connection** out, SettingsProvider provider) {
  if (out == nullptr) return -5;
  *out = nullptr;

  if (!defaults_loaded) {
    const int16_t loaded = cfg_loaddefaults(provider);
    if (loaded != 0) return loaded;
    // Without a settings path (no qv_init yet) nothing could be read: the
    // defaults are loaded again once there is one.
    defaults_loaded = provider.has_file();
  }

  char name[sizeof(Connection::profile_name)] = {};
  cfg_copyanswer(name, sizeof name,
                 (profile != nullptr && profile[0] != '\0') ? profile : cfg_defaults().default_profile);

  err_report(1, 1001, {static_cast<const char*>(name)});

  Connection* conn = nullptr;
  const int16_t taken = xch_newconnection(&conn);
  if (taken != 0) return taken;
  *out = conn;
  conn->settings = provider;

  if (!ask(provider, name, kItemPackageCode, conn->package_code, sizeof conn->package_code)) {
    if (cfg_defaults().default_package_code[0] == '\0') return fail_open(conn, out, QV_ERR_CONFIG, kErrNoPackageCode);
    cfg_copyanswer(conn->package_code, sizeof conn->package_code, cfg_defaults().default_package_code);
  }

  std::memcpy(conn->profile_name, name, sizeof conn->profile_name);

  ask(provider, name, kItemSourceId, conn->source_id, sizeof conn->source_id);
  ask(provider, name, kItemPassword, conn->password, sizeof conn->password);

  char update_word[20] = {};
  AutoUpdateAnswer update = AutoUpdateAnswer::None;
  if (ask(provider, name, kItemAutoUpdate, update_word, sizeof update_word))
    update = equal_nocase(update_word, "y") ? AutoUpdateAnswer::Yes : AutoUpdateAnswer::Other;

  conn->dial_mode = 0;
  if (!ask(provider, name, kItemTransport, conn->transport_name, sizeof conn->transport_name))
    return fail_open(conn, out, QV_ERR_CONFIG, kErrNoTransportItem);

  if (std::strcmp(conn->transport_name, "IP") == 0) {
    conn->auto_update = update != AutoUpdateAnswer::Other ? 1 : 0;
  } else {
    conn->auto_update = update == AutoUpdateAnswer::Yes ? 1 : 0;
    char dial_word[20] = {};
    if (!ask(provider, name, kItemDialMode, dial_word, sizeof dial_word)) return fail_open(conn, out, QV_ERR_CONFIG, kErrConnectionType);
    if (equal_nocase(dial_word, "dialup"))
      conn->dial_mode = 1;
    else if (equal_nocase(dial_word, "radiopad"))
      conn->dial_mode = 2;
    else if (equal_nocase(dial_word, "x25"))
      conn->dial_mode = 3;
    else
      return fail_open(conn, out, QV_ERR_CONFIG, kErrConnectionType);
  }

  char number[40] = {};
  if (ask(provider, name, kItemCompress, number, sizeof number)) conn->compress = low8(number);
  if (ask(provider, name, kItemEncrypt, number, sizeof number)) {
    conn->encrypt = low8(number);
    conn->cipher_variant = 0;
  }
  // Only the low 8 bits are taken here; the connecting export applies the
  // full reply time-out right after a successful open.
  if (ask(provider, name, kItemReplyTimeout, number, sizeof number)) conn->timeout = low8(number);

  err_report(2, 1002);

  TransportHandle* transport = nullptr;
  const int16_t opened = drv_open(conn->profile_name, &transport, provider);
  if (opened != 0) {
    conn->transport = nullptr;
    xch_freeconnection(conn);
    *out = nullptr;
    return opened;
  }
  conn->transport = transport;

  err_report(2, 1003);
  return 0;
}

void xch_reset_for_tests() {
  for (Connection& slot : connection_table) slot = Connection{};
  defaults_loaded = false;
}
