// The connection table and set-up, with a provider answering from a table and
// a transport driver whose open is steered by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/state_exports.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "settings/library_defaults.h"
#include "settings/settings_provider.h"
#include "transport/transport.h"
#include "transport/transport_context.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"

namespace {

// Answers of the fake provider: under "Defaults" and under any other profile.
struct FakeSettings {
  // Answers for the profile named exactly "Defaults" and for every other profile; asked logs each
  // call in order, with a null profile as "(null)".
  std::map<int, std::string> defaults;
  std::map<int, std::string> profile;
  std::vector<std::pair<std::string, int>> asked;
};
// Global because the provider is a plain function with no context pointer; SetUp points it at the
// fixture and TearDown clears it.
FakeSettings* g_settings = nullptr;

// An item missing from its table returns QV_ERR_CONFIG, which is how the tests leave an item
// unanswered; a present answer is copied with txt_copycut at kSettingAnswerSize.
int16_t fake_provider(const char* profile, int item, char* answer) {
  g_settings->asked.emplace_back(profile ? profile : "(null)", item);
  const auto& table = std::string(profile ? profile : "") == "Defaults" ? g_settings->defaults : g_settings->profile;
  auto it = table.find(item);
  if (it == table.end()) return QV_ERR_CONFIG;
  txt_copycut(answer, kSettingAnswerSize, it->second.c_str());
  return 0;
}

// The fake transport: its open gives g_open_result.
int16_t g_open_result = 0;
// g_opens counts only opens that succeed, since a set g_open_result returns before the count.
int g_opens = 0, g_closes = 0;
int g_handle_marker = 0;
// Reads report no bytes and no error; writes report the whole length taken.
ErrorPair fake_read(void*, uint8_t*, uint32_t, uint32_t* count, uint32_t) {
  *count = 0;
  return {};
}
DriverResult fake_write(void*, const uint8_t*, uint32_t length, uint32_t* count) {
  *count = length;
  return {};
}
// A nonzero g_open_result is handed back as is, leaving the handle and g_opens untouched;
// otherwise the handle is the marker's address.
int16_t fake_open(TransportContext&, const char*, void** handle, SettingsProvider) {
  if (g_open_result != 0) return g_open_result;
  ++g_opens;
  *handle = &g_handle_marker;
  return 0;
}
int16_t fake_close(void*) {
  ++g_closes;
  return 0;
}
const TransportDriver kFakeDriver = {"FAKE", fake_read, fake_write, fake_open, fake_close, nullptr};

struct Event {
  int level;
  std::string text;
};
std::vector<Event>* g_events = nullptr;
// Keeps the level and text of each event; the other arguments are ignored.
void capture(int level, int, const char* text, void*) { g_events->push_back({level, text}); }

class ConnectionTest : public testing::Test {
 protected:
  // A fresh library each time: the cases of a test call TearDown and SetUp in turn.
  void SetUp() override {
    library_.renew();
    g_settings = &settings_;
    g_events = &events_;
    g_open_result = 0;
    g_opens = g_closes = 0;
    // Every transport name opens through kFakeDriver, as the driver check in the first test
    // confirms.
    library_.client().connections.transports.driver_override = &kFakeDriver;
    err_setsink(library_.client().diag.events, capture);
    // Templates of our own, so the events' arguments can be seen.
    dir_.write("message.cfg", "1001|set-up of %s\n1002|opening transport\n1003|transport open\n1006|%s\n");
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  dir_.str().c_str());

    // The defaults' connection type IP becomes the profile name when none is given, and their 77
    // the reply time-out when the profile sets none.
    settings_.defaults = {{kItemSourceId, "DEFSRC01"}, {kItemPassword, "defpw"}, {kItemConnectionType, "IP"},
                          {kItemPackageCode, "DEFPKG"}, {kItemDefaultTimeout, "77"}};
    settings_.profile = {{kItemPackageCode, "PKG1"}, {kItemSourceId, "SRC00001"},
                         {kItemPassword, "secret"}, {kItemTransport, "IP"}};
  }
  void TearDown() override {
    g_settings = nullptr;
    g_events = nullptr;
  }

  // An empty profile asks for the default profile.
  ErrorPair open(Connection** out, const char* profile = "") {
    return xch_open(library_.client().connections, profile, out, fake_provider);
  }
  // Counts through api_default_client(), one per slot whose in_use is set.
  static int slots_taken() {
    int n = 0;
    for (const Connection& c : api_default_client().connections.slots) n += c.in_use;
    return n;
  }

  support::OwnClient library_;
  ScratchDir dir_;
  FakeSettings settings_;
  std::vector<Event> events_;
};

}  // namespace

// With no item 12 an IP profile gets auto_update 1, and the unanswered compress and encrypt items
// give 1 and 0.
TEST_F(ConnectionTest, OpensSlotFromDefaultProfile) {
  Connection* conn = nullptr;
  ASSERT_EQ(open(&conn), ErrorPair{});
  ASSERT_EQ(conn, &library_.client().connections.slots[0]);
  EXPECT_EQ(conn->slot_index, 0);
  EXPECT_TRUE(conn->in_use);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  EXPECT_STREQ(conn->config().profile_name, "IP");  // defaults item 3
  EXPECT_STREQ(conn->config().package_code, "PKG1");
  EXPECT_STREQ(conn->choices.source_id, "SRC00001");
  EXPECT_STREQ(conn->choices.password, "secret");
  EXPECT_STREQ(conn->config().transport_name, "IP");
  EXPECT_EQ(conn->config().dial_mode, 0);
  EXPECT_EQ(conn->config().auto_update, 1);
  EXPECT_EQ(conn->choices.compress, 1);
  EXPECT_EQ(conn->choices.encrypt, 0);
  EXPECT_EQ(conn->config().cipher_variant, 0);
  EXPECT_EQ(conn->choices.timeout, 77u);  // the defaults' reply time-out
  EXPECT_EQ(conn->exchange.frame_count, 0);
  EXPECT_EQ(conn->config().settings, &fake_provider);
  ASSERT_NE(conn->transport, nullptr);
  EXPECT_EQ(conn->transport->driver, &kFakeDriver);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(library_.client().defaults.default_timeout, 77);

  // Every item was asked of the profile in use.
  for (const auto& [profile, item] : settings_.asked) {
    if (profile != "Defaults") {
      EXPECT_EQ(profile, "IP") << item;
    }
  }

  // Three events: set-up at level 1 with the profile name filled in, then the two transport steps
  // at level 2.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].level, 1);
  EXPECT_EQ(events_[0].text, "set-up of IP");
  EXPECT_EQ(events_[1].level, 2);
  EXPECT_EQ(events_[1].text, "opening transport");
  EXPECT_EQ(events_[2].level, 2);
  EXPECT_EQ(events_[2].text, "transport open");
}

TEST_F(ConnectionTest, NamedProfileIsKept) {
  Connection* conn = nullptr;
  ASSERT_EQ(open(&conn, "someprofile"), ErrorPair{});
  EXPECT_STREQ(conn->config().profile_name, "someprofile");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0].text, "set-up of someprofile");
}

TEST_F(ConnectionTest, DefaultsAreLoadedOnceUntilReset) {
  auto defaults_asked = [this] {
    int n = 0;
    for (const auto& a : settings_.asked) n += a.first == "Defaults";
    return n;
  };
  Connection* a = nullptr;
  Connection* b = nullptr;
  Connection* c = nullptr;
  // Without a settings file behind the provider (a connection before
  // qv_init) the defaults are asked again at the next open.
  ASSERT_EQ(open(&a), ErrorPair{});
  const int first = defaults_asked();
  EXPECT_GT(first, 0);
  // from_file, built with true as its third argument, is read for the defaults at b's open and not
  // again at c's: k asks after a become 2k and stay 2k.
  const SettingsProvider from_file(
      [](void*, const char* profile, int item, char* answer) { return fake_provider(profile, item, answer); },
      nullptr, true);
  ASSERT_EQ(xch_open(library_.client().connections, "", &b, from_file), ErrorPair{});
  EXPECT_EQ(defaults_asked(), 2 * first);
  ASSERT_EQ(xch_open(library_.client().connections, "", &c, from_file), ErrorPair{});
  EXPECT_EQ(defaults_asked(), 2 * first);
  // Slots go lowest first: a, b and c take 0, 1 and 2.
  EXPECT_EQ(b, &library_.client().connections.slots[1]);
  EXPECT_EQ(b->slot_index, 1);
  EXPECT_EQ(c->slot_index, 2);
}

TEST_F(ConnectionTest, ItemsDecideOptionsDialModeAndUpdate) {
  struct Case {
    const char* what;
    std::map<int, std::string> answers;  // added to (or, when empty text "-", removed from) the profile
    int16_t result;
    uint8_t auto_update, dial_mode, compress, encrypt;
    uint32_t timeout;
  };
  // Numbers keep their low 8 bits: "300" gives 300 - 256 = 44, "-1" gives 255; "  +7xyz" reads 7
  // past spaces and sign, "abc" reads 0. Only "IP" counts as IP, so "ip" goes the serial way; dial
  // words match in any case: dialup 1, RadioPad 2, x25 3; y and Y turn update on, yes and n do
  // not.
  const Case cases[] = {
      {"IP, item 12 unanswered", {}, 0, 1, 0, 1, 0, 77},
      {"IP, item 12 capital Y", {{kItemAutoUpdate, "Y"}}, 0, 1, 0, 1, 0, 77},
      {"IP, item 12 other word", {{kItemAutoUpdate, "yes"}}, 0, 0, 0, 1, 0, 77},
      {"serial, item 12 unanswered", {{kItemTransport, "ASYNC"}, {kItemDialMode, "dialup"}}, 0, 0, 1, 1, 0, 77},
      {"serial, item 12 y, capitals", {{kItemTransport, "ASYNC"}, {kItemAutoUpdate, "y"}, {kItemDialMode, "DIALUP"}},
       0, 1, 1, 1, 0, 77},
      {"serial, other word", {{kItemTransport, "ASYNC"}, {kItemAutoUpdate, "n"}, {kItemDialMode, "RadioPad"}},
       0, 0, 2, 1, 0, 77},
      {"lower-case ip is serial", {{kItemTransport, "ip"}, {kItemDialMode, "x25"}}, 0, 0, 3, 1, 0, 77},
      {"compress 0", {{kItemCompress, "0"}}, 0, 1, 0, 0, 0, 77},
      {"compress atoi-like", {{kItemCompress, "  +7xyz"}}, 0, 1, 0, 7, 0, 77},
      {"compress no number", {{kItemCompress, "abc"}}, 0, 1, 0, 0, 0, 77},
      {"compress low 8 bits", {{kItemCompress, "257"}}, 0, 1, 0, 1, 0, 77},
      {"compress negative", {{kItemCompress, "-1"}}, 0, 1, 0, 255, 0, 77},
      // 10^20 - 1 is 255 modulo 256 (256 divides 10^8); the parse must not overflow.
      {"compress huge", {{kItemCompress, "99999999999999999999"}}, 0, 1, 0, 255, 0, 77},
      {"encrypt 1", {{kItemEncrypt, "1"}}, 0, 1, 0, 1, 1, 77},
      {"time-out 60", {{kItemReplyTimeout, "60"}}, 0, 1, 0, 1, 0, 60},
      {"time-out low 8 bits", {{kItemReplyTimeout, "300"}}, 0, 1, 0, 1, 0, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Each case adds or replaces profile answers on a fresh set-up.
    for (const auto& [item, text] : c.answers) settings_.profile[item] = text;
    Connection* conn = nullptr;
    ASSERT_EQ(open(&conn).error_class, c.result);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->config().auto_update, c.auto_update);
    EXPECT_EQ(conn->config().dial_mode, c.dial_mode);
    EXPECT_EQ(conn->choices.compress, c.compress);
    EXPECT_EQ(conn->choices.encrypt, c.encrypt);
    EXPECT_EQ(conn->config().cipher_variant, 0);
    EXPECT_EQ(conn->choices.timeout, c.timeout);
  }
}

// Each failure is both returned and recorded, with the slot left free, no transport opened and a
// failure event last.
TEST_F(ConnectionTest, FailuresLeaveSlotFreeAndOutNull) {
  struct Case {
    const char* what;
    std::map<int, std::string> set;
    std::vector<int> remove_profile, remove_defaults;
    int16_t error_class, error_code;
  };
  const Case cases[] = {
      {"item 101 unanswered, no default package code", {}, {kItemPackageCode}, {kItemPackageCode}, QV_ERR_CONFIG,
       kErrNoPackageCode},
      {"item 104 unanswered", {}, {kItemTransport}, {}, QV_ERR_CONFIG, kErrNoTransportItem},
      {"item 108 unanswered", {{kItemTransport, "ASYNC"}}, {}, {}, QV_ERR_CONFIG, kErrConnectionType},
      {"item 108 unknown word", {{kItemTransport, "ASYNC"}, {kItemDialMode, "isdn"}}, {}, {}, QV_ERR_CONFIG,
       kErrConnectionType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& [item, text] : c.set) settings_.profile[item] = text;
    for (int item : c.remove_profile) settings_.profile.erase(item);
    for (int item : c.remove_defaults) settings_.defaults.erase(item);

    // Starts non-null so the test sees the failure write nullptr over it.
    Connection* conn = &library_.client().connections.slots[5];
    EXPECT_EQ(open(&conn), (ErrorPair{c.error_class, c.error_code})) << "the failure as the call hands it back";
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(library_.client().diag.errors.error_class, c.error_class);
    EXPECT_EQ(library_.client().diag.errors.error_code, c.error_code);
    EXPECT_EQ(slots_taken(), 0);
    EXPECT_EQ(g_opens, 0);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().level, 8);  // the failure event

    // The slot is there for the next set-up.
    settings_.profile = {{kItemPackageCode, "PKG1"}, {kItemTransport, "IP"}};
    ASSERT_EQ(open(&conn), ErrorPair{});
    EXPECT_EQ(conn, &library_.client().connections.slots[0]);
  }
}

TEST_F(ConnectionTest, PackageCodeFallsBackToDefault) {
  settings_.profile.erase(kItemPackageCode);
  Connection* conn = nullptr;
  ASSERT_EQ(open(&conn), ErrorPair{});
  EXPECT_STREQ(conn->config().package_code, "DEFPKG");
}

// Source id and password keep 8 characters, package code and profile name 39; the 600-character
// answer is first cut by the provider to kSettingAnswerSize.
TEST_F(ConnectionTest, LongAnswersAreCutToTheirFields) {
  const std::string long_text(600, 'Q');  // longer than an answer buffer can hold
  settings_.profile[kItemSourceId] = "ABCDEFGHIJKL";
  settings_.profile[kItemPassword] = "PASSWORD1234";
  settings_.profile[kItemPackageCode] = long_text;
  Connection* conn = nullptr;
  ASSERT_EQ(open(&conn, std::string(70, 'P').c_str()), ErrorPair{});
  EXPECT_STREQ(conn->choices.source_id, "ABCDEFGH");
  EXPECT_STREQ(conn->choices.password, "PASSWORD");
  EXPECT_EQ(std::string(conn->config().package_code), std::string(39, 'Q'));
  EXPECT_EQ(std::string(conn->config().profile_name), std::string(39, 'P'));
}

// All kConnectionSlots opens take slots in order; one more fails with kErrNoSlot before any
// transport opens, as g_opens stays at kConnectionSlots, and the taken slots are left as they
// were.
TEST_F(ConnectionTest, EleventhOpenFindsNoSlot) {
  Connection* open_ones[kConnectionSlots] = {};
  for (int i = 0; i < kConnectionSlots; ++i) {
    ASSERT_EQ(open(&open_ones[i]), ErrorPair{}) << i;
    EXPECT_EQ(open_ones[i], &library_.client().connections.slots[i]);
  }
  Connection* eleventh = &library_.client().connections.slots[0];
  EXPECT_EQ(open(&eleventh), (ErrorPair{QV_ERR_RESOURCE, kErrNoSlot}));
  EXPECT_EQ(eleventh, nullptr);
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_RESOURCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoSlot);
  EXPECT_EQ(g_opens, kConnectionSlots);
  for (int i = 0; i < kConnectionSlots; ++i) {
    EXPECT_TRUE(library_.client().connections.slots[i].in_use);
    EXPECT_EQ(library_.client().connections.slots[i].slot_index, i);
    EXPECT_STREQ(library_.client().connections.slots[i].config().profile_name, "IP");
    EXPECT_NE(library_.client().connections.slots[i].transport, nullptr);
  }

  // A slot given back is taken again, zero-filled with its start values.
  Connection* third = &library_.client().connections.slots[3];
  third->exchange.frame_count = 9;
  third->exchange.verdict = ReplyVerdict::Accepted;
  drv_close(third->transport);
  third->transport = nullptr;
  xch_freeconnection(third);
  Connection* again = nullptr;
  ASSERT_EQ(open(&again), ErrorPair{});
  EXPECT_EQ(again, third);
  EXPECT_EQ(again->slot_index, 3);
  EXPECT_EQ(again->exchange.frame_count, 0);
  EXPECT_EQ(again->exchange.verdict, ReplyVerdict::None);
}

// The driver's error class reaches the caller unchanged, no slot stays taken, and no 1003 event is
// sent; once opens succeed again, slot 0 is taken.
TEST_F(ConnectionTest, TransportFailureIsReturnedUnchanged) {
  g_open_result = QV_ERR_COMM;
  Connection* conn = &library_.client().connections.slots[1];
  EXPECT_EQ(open(&conn).error_class, QV_ERR_COMM);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(slots_taken(), 0);
  // No 1003 after a failed transport.
  for (const auto& e : events_) EXPECT_NE(e.text, "transport open");

  g_open_result = 0;
  ASSERT_EQ(open(&conn), ErrorPair{});
  EXPECT_EQ(conn, &library_.client().connections.slots[0]);
}

// Read through api_settings from a real file: a null profile picks connectiontype IP, [user]
// supplies id, password and package code, and [IP] defaulttimeout 45 sets the reply time-out.
TEST_F(ConnectionTest, OpensWithTheLibraryProviderFromASettingsFile) {
  const std::string ini = dir_.write("qvbroker.ini",
                                     "[settings]\nconnectiontype=IP\n\n"
                                     "[user]\nsourceid=FILESRC1\npassword=filepw\npackagecode=FILEPKG\n\n"
                                     "[IP]\naddress=127.0.0.1\nport=9\ndefaulttimeout=45\n");
  library_.client().settings.source = SettingsSource(ini.c_str());
  Connection* conn = nullptr;
  ASSERT_EQ(xch_open(library_.client().connections, nullptr, &conn, api_settings(library_.client())), ErrorPair{});
  EXPECT_STREQ(conn->config().profile_name, "IP");
  EXPECT_STREQ(conn->choices.source_id, "FILESRC1");
  EXPECT_STREQ(conn->choices.password, "filepw");
  EXPECT_STREQ(conn->config().package_code, "FILEPKG");
  EXPECT_STREQ(conn->config().transport_name, "IP");
  EXPECT_EQ(conn->choices.compress, 1);
  EXPECT_EQ(conn->choices.encrypt, 0);
  EXPECT_EQ(conn->config().auto_update, 1);  // no Autoupdate key: on for IP
  EXPECT_EQ(conn->choices.timeout, 45u);
  // The file's 45 lands in settings.reply_timeout, while the defaults hold 25, -1 and w3cor, none
  // of which the file sets.
  EXPECT_EQ(library_.client().settings.reply_timeout, 45);
  EXPECT_EQ(library_.client().defaults.default_timeout, 25);
  EXPECT_EQ(library_.client().defaults.validate_size, -1);
  EXPECT_STREQ(library_.client().defaults.client_code, "w3cor");
}
