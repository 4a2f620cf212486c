// The catalogue we ship: every error has a text, every event template takes
// exactly the arguments the library passes with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/builtin_catalogue.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "support/own_client.h"

namespace {

// gtest builds a new fixture for each test, so each test gets a fresh library_ of its own and
// needs no global reset; SetUp only points that Client's catalogue at the source tree's data
// directory.
class ShippedCatalogue : public testing::Test {
 protected:
  void SetUp() override {
    // snprintf bounded by the buffer's size always terminates dir, cutting a longer source path
    // instead of writing past the buffer.
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  QV_SOURCE_DIR "/data");
  }
  support::OwnClient library_;
};

// Arguments of the kinds the library passes, each recognisable in the output.
struct SampleArgs {
  std::vector<std::string> texts;  // reserved up front: args point into it
  std::vector<EventArg> args;
  std::vector<std::string> shown;
  explicit SampleArgs(std::span<const EventArg::Kind> kinds) {
    // Without this reservation a later Text argument could make texts reallocate and leave the
    // c_str pointers already in args dangling.
    texts.reserve(kinds.size());
    // n numbers the arguments from 1, so every value is distinct: kinds {Int, Double, Text} give
    // shown strings "40401", "14.25" and "arg3".
    int n = 0;
    for (EventArg::Kind k : kinds) {
      ++n;
      switch (k) {
        case EventArg::Kind::Int:
          args.emplace_back(40400 + n);
          shown.push_back(std::to_string(40400 + n));
          break;
        case EventArg::Kind::Double:
          args.emplace_back(12.25 + n);
          // 12.25 + n is exact in binary, so the match depends only on the template printing at
          // least two decimals.
          shown.push_back(std::to_string(12 + n) + ".25");
          break;
        case EventArg::Kind::Text:
          texts.push_back("arg" + std::to_string(n));
          args.emplace_back(texts.back().c_str());
          shown.push_back(texts.back());
          break;
      }
    }
  }
};

// Events 1001 to 1022 are the original set; the others were added since.
// The event numbers the catalogue holds: every event of the table, and 1014,
// a template the catalogue keeps that the library does not report.
std::vector<int> event_numbers() {
  std::vector<int> numbers;
  // Built from kEventTable, so an event added to the table is counted by the uniqueness test below
  // without editing this function.
  for (const EventLine& event : kEventTable) numbers.push_back(event.number);
  numbers.push_back(1014);
  return numbers;
}

TEST_F(ShippedCatalogue, EveryEventTemplateTakesExactlyItsArguments) {
  // Walking the table rather than event_numbers() leaves out 1014, which has no argument kinds to
  // test against.
  for (const EventLine& event : kEventTable) {
    SCOPED_TRACE(event.number);
    char tmpl[kCatalogueLineSize];
    // The lookup reads the Client's own catalogue, which SetUp pointed at the data directory; 1
    // means the number has a line.
    ASSERT_EQ(err_lookup(library_.client().diag.catalogue, tmpl, event.number), 1);
    ASSERT_LT(std::strlen(tmpl), kEventTextSize) << "templates are taken to 255 characters";
    // The sample is built from the argument kinds the table declares for this event, so the
    // template is checked against exactly what reports pass.
    SampleArgs sample(event.kinds.list());
    char out[kEventTextSize];
    ASSERT_TRUE(err_format_checked(out, sizeof out, tmpl, sample.args)) << tmpl;
    // Every argument shows, in order: none is left unused.
    std::string text = out;
    std::size_t at = 0;
    for (const std::string& s : sample.shown) {
      // Searching from just past the previous match enforces the order, not mere presence.
      std::size_t found = text.find(s, at);
      ASSERT_NE(found, std::string::npos) << s << " missing from " << text;
      at = found + s.size();
    }
    // One argument fewer must not fit: the template uses all of them.
    if (!sample.args.empty()) {
      // Only the last argument is dropped: three become the first two, and formatting must be
      // refused because the template still asks for the third.
      std::span<const EventArg> fewer(sample.args.data(), sample.args.size() - 1);
      EXPECT_FALSE(err_format_checked(out, sizeof out, tmpl, fewer)) << tmpl;
    }
  }
}

// The kinds a report passes are checked when it compiles: a number where the
// table has a text, a text for a number, one argument too many or too few.
static_assert(event_takes<Event::SendingProgress, double, uint32_t, unsigned long>());
// A character array counts as a text argument.
static_assert(event_takes<Event::ModemSeen, char[8]>());
static_assert(event_takes<Event::Connected>());
static_assert(!event_takes<Event::ModemSeen, int>());
static_assert(!event_takes<Event::LinkFrameForClosedChannel, const char*>());
// Three ints are refused where SendingProgress takes a double, a uint32_t and an unsigned long.
static_assert(!event_takes<Event::SendingProgress, int, int, int>());
static_assert(!event_takes<Event::ReplyDataRead, int>());
// Connected takes no arguments, so a single extra int is refused.
static_assert(!event_takes<Event::Connected, int>());

// A report takes its number and level from the table, and the shipped
// template formats its arguments.
TEST_F(ShippedCatalogue, EveryEventReachesTheSinkWithItsNumberAndLevel) {
  struct Heard {
    int level;
    int number;
    std::string text;
  };
  // Static so the captureless lambda can reach it; a captureless lambda is what converts to the
  // sink's function-pointer type.
  static std::vector<Heard> heard;
  heard.clear();
  err_setsink(library_.client().diag.events,
              [](int level, int number, const char* text, void*) { heard.push_back({level, number, text}); });
  for (const EventLine& event : kEventTable) {
    SCOPED_TRACE(event.number);
    SampleArgs sample(event.kinds.list());
    // Clearing before each report ties the single entry heard to this event alone.
    heard.clear();
    // err_report_args takes its arguments at run time, so the kinds go unchecked at compile time;
    // the sample was built from the table's kinds, so the template must accept them.
    err_report_args(library_.client().diag, event.event, sample.args);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].number, event.number);
    // The level is never passed by the caller: it must come from the table row for the event.
    EXPECT_EQ(heard[0].level, event.level);
    EXPECT_EQ(heard[0].text.find("not found in file"), std::string::npos) << heard[0].text;
  }
  // Unregistering stops the lambda, which writes to this test's static vector, from hearing any
  // later report.
  err_setsink(library_.client().diag.events, nullptr);
}

// The name of every code of ErrorCode; null for a number that is none. The
// switch has no default, so an enumerator without its case here does not
// compile: this is the one list the tests take the codes from.
const char* code_name(ErrorCode code) {
  switch (code) {
    case kErrRemote: return "kErrRemote";
    case kErrNoTransportItem: return "kErrNoTransportItem";
    case kErrNoHandleMemory: return "kErrNoHandleMemory";
    case kErrNoDriver: return "kErrNoDriver";
    case kErrNoSlot: return "kErrNoSlot";
    case kErrNoPackageCode: return "kErrNoPackageCode";
    case kErrNoFrameMemory: return "kErrNoFrameMemory";
    case kErrSettingsFile: return "kErrSettingsFile";
    case kErrNoSection: return "kErrNoSection";
    case kErrSendFile: return "kErrSendFile";
    case kErrDeflateStart: return "kErrDeflateStart";
    case kErrCompress: return "kErrCompress";
    case kErrInternal12: return "kErrInternal12";
    case kErrTcpMemory: return "kErrTcpMemory";
    case kErrNoSocket: return "kErrNoSocket";
    case kErrConnectFailed: return "kErrConnectFailed";
    case kErrTransport: return "kErrTransport";
    case kErrReceive: return "kErrReceive";
    case kErrSocketsStart: return "kErrSocketsStart";
    case kErrTempFile: return "kErrTempFile";
    case kErrNoKey: return "kErrNoKey";
    case kErrReplyMemory: return "kErrReplyMemory";
    case kErrChecksum: return "kErrChecksum";
    case kErrCopyMemory: return "kErrCopyMemory";
    case kErrNothingLeft: return "kErrNothingLeft";
    case kErrNoExchange: return "kErrNoExchange";
    case kErrPayload: return "kErrPayload";
    case kErrUnsafeName: return "kErrUnsafeName";
    case kErrNoSerialPort: return "kErrNoSerialPort";
    case kErrConnectionType: return "kErrConnectionType";
    case kErrNoPadPrompt: return "kErrNoPadPrompt";
    case kErrSerialPortMemory: return "kErrSerialPortMemory";
    case kErrModemReset: return "kErrModemReset";
    case kErrModemConnect: return "kErrModemConnect";
    case kErrModemNoDialTone: return "kErrModemNoDialTone";
    case kErrModemNoCarrier: return "kErrModemNoCarrier";
    case kErrModemError: return "kErrModemError";
    case kErrModemBusy: return "kErrModemBusy";
    case kErrNoLinkChannel: return "kErrNoLinkChannel";
    case kErrLinkChannelMemory: return "kErrLinkChannelMemory";
    case kErrLinkPort: return "kErrLinkPort";
    case kErrInternal41: return "kErrInternal41";
    case kErrInternal42: return "kErrInternal42";
    case kErrLinkNotOpen: return "kErrLinkNotOpen";
    case kErrInternal44: return "kErrInternal44";
    case kErrBusy: return "kErrBusy";
    case kErrSerialPortOpen: return "kErrSerialPortOpen";
    case kErrLinkDead: return "kErrLinkDead";
    case kErrNoNui: return "kErrNoNui";
    case kErrNoReady: return "kErrNoReady";
    case kErrNoNuiPrompt: return "kErrNoNuiPrompt";
    case kErrNoPadCall: return "kErrNoPadCall";
    case kErrDialWrite: return "kErrDialWrite";
    case kErrNoDialScript: return "kErrNoDialScript";
    case kErrNoConnection: return "kErrNoConnection";
    case kErrProbe: return "kErrProbe";
    case kErrInternal56: return "kErrInternal56";
    case kErrTimeout: return "kErrTimeout";
    case kErrUnknownItem: return "kErrUnknownItem";
    case kErrModemNoUsableAnswer: return "kErrModemNoUsableAnswer";
    case kErrLinkRetries: return "kErrLinkRetries";
    case kErrAnnounceTimeout: return "kErrAnnounceTimeout";
    case kErrInternal62: return "kErrInternal62";
    case kErrInternal63: return "kErrInternal63";
    case kErrInternal64: return "kErrInternal64";
    case kErrNoFile: return "kErrNoFile";
    case kErrReentered: return "kErrReentered";
    case kErrTooLong: return "kErrTooLong";
    case kErrNotOnDisk: return "kErrNotOnDisk";
    case kErrUnreadInput: return "kErrUnreadInput";
    case kErrBufferTooSmall: return "kErrBufferTooSmall";
    case kErrTlsUnknownAuthority: return "kErrTlsUnknownAuthority";
    case kErrTlsNameMismatch: return "kErrTlsNameMismatch";
    case kErrTlsExpired: return "kErrTlsExpired";
    case kErrTlsTimeout: return "kErrTlsTimeout";
    case kErrTlsNotTls: return "kErrTlsNotTls";
    case kErrTlsPinMismatch: return "kErrTlsPinMismatch";
    case kErrTlsFiles: return "kErrTlsFiles";
    case kErrTlsFailed: return "kErrTlsFailed";
    case kErrTlsSetting: return "kErrTlsSetting";
    case kErrKindNoFile: return "kErrKindNoFile";
    case kErrNotStored: return "kErrNotStored";
    case kErrCancelled: return "kErrCancelled";
    case kErrMissingArgument: return "kErrMissingArgument";
  }
  // Reached for any number that matches no case; error_codes() and the line check rely on this
  // null to tell numbers that are no code.
  return nullptr;
}

// The codes of ErrorCode that name a library failure (all but the switch's own
// error, which has no text of the catalogue).
std::vector<int> error_codes() {
  std::vector<int> codes;
  // Scanning 1 to 999 picks up every code the enum gains below the event numbers; starting at 1
  // leaves out code 0, kErrRemote.
  for (int code = 1; code < 1000; ++code)
    if (code_name(static_cast<ErrorCode>(code)) != nullptr) codes.push_back(code);
  return codes;
}

// The numbers of the catalogue's lines below the events.
std::set<int> catalogued_errors() {
  std::ifstream in(QV_SOURCE_DIR "/data/message.cfg");
  std::set<int> numbers;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    const int n = std::stoi(line.substr(0, bar));
    // Numbers of 1000 and above are event templates, so only error lines are kept.
    if (n < 1000) numbers.insert(n);
  }
  return numbers;
}

TEST_F(ShippedCatalogue, EveryErrorLineHasACodeAndEveryCodeALine) {
  const std::set<int> catalogued = catalogued_errors();
  ASSERT_FALSE(catalogued.empty());
  // Checking every number below 1000 catches both directions: a named code without a line and a
  // line without a code.
  for (int n = 0; n < 1000; ++n) {
    const char* name = code_name(static_cast<ErrorCode>(n));
    if (n == kErrRemote) {
      // Code 0 must have no line at all, rather than merely being allowed to.
      EXPECT_EQ(catalogued.count(n), 0u) << "code 0 is the switch's own error: its text comes with the reply";
      continue;
    }
    // Comparing two booleans fails in either direction, and the message says which side is missing
    // for the number.
    EXPECT_EQ(name != nullptr, catalogued.count(n) == 1)
        << n << (name ? std::string(" (") + name + ") has no line in message.cfg" : " has no name in ErrorCode");
  }
}

TEST_F(ShippedCatalogue, EveryErrorCodeHasAText) {
  for (int code : error_codes()) {
    SCOPED_TRACE(code);
    char text[kCatalogueLineSize];
    ASSERT_EQ(err_lookup(library_.client().diag.catalogue, text, code), 1);
    EXPECT_GT(std::strlen(text), 3u);
    EXPECT_EQ(std::strchr(text, '%'), nullptr) << "error texts are plain text";
    // Recording the code as the current error makes err_text build its message from the same line,
    // so the two must agree after "API ERROR ".
    err_set(library_.client().diag, QV_ERR_CONFIG, static_cast<int16_t>(code));
    EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)), std::string("API ERROR ") + text);
  }
}

TEST_F(ShippedCatalogue, NumbersAreUniqueAndKnown) {
  std::ifstream in(QV_SOURCE_DIR "/data/message.cfg");
  ASSERT_TRUE(in.good());
  std::set<long> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    // Lines without a bar are skipped; stol reads the digits before it.
    long n = std::stol(line.substr(0, bar));
    EXPECT_TRUE(seen.insert(n).second) << "number " << n << " twice";
    EXPECT_TRUE((n >= 1 && n <= 65) || (n >= 66 && n <= 84) || (n >= 1001 && n <= 1035))
        << n;
    EXPECT_LT(line.size(), 255u);
  }
  // Every line is accounted for when the distinct numbers equal the ErrorCode codes plus the
  // table's events plus 1014.
  EXPECT_EQ(seen.size(), error_codes().size() + event_numbers().size());
}

TEST_F(ShippedCatalogue, EventsReachTheSinkFormatted) {
  static std::vector<std::string> texts;
  texts.clear();
  err_setsink(library_.client().diag.events, [](int, int, const char* text, void*) { texts.push_back(text); });
  // err_report takes the event as a template argument, so these argument kinds are checked against
  // the table when the test compiles.
  err_report<Event::ConnectionAttempt>(library_.client().diag, 1, "10.0.0.1:5000");
  err_report<Event::SendingProgress>(library_.client().diag, 50.0, 512, 1024);
  err_report<Event::LinkCommand>(library_.client().diag, "XFER_CMD_RESET", 3, 1);
  // A failure also reaches the sink, and its text must match what err_text gives afterwards.
  err_fail(library_.client().diag, QV_ERR_CONFIG, kErrNoKey);
  ASSERT_EQ(texts.size(), 4u);
  for (const std::string& t : texts) EXPECT_EQ(t.find("not found in file"), std::string::npos) << t;
  EXPECT_NE(texts[0].find("10.0.0.1:5000"), std::string::npos);
  EXPECT_NE(texts[1].find("50.00%"), std::string::npos);
  EXPECT_NE(texts[2].find("XFER_CMD_RESET"), std::string::npos);
  EXPECT_EQ(texts[3], std::string(err_text(library_.client().diag, nullptr)));
}

// The copy built into the library is the shipped file, byte for byte.
TEST(BuiltinCatalogue, IsTheShippedFile) {
  // Binary mode keeps line endings as stored, so the comparison is byte for byte on every
  // platform.
  std::ifstream in(QV_SOURCE_DIR "/data/message.cfg", std::ios::binary);
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(shipped.empty());
  // Exactly kBuiltinCatalogueSize bytes are compared, so a missing final newline or a byte past
  // the text's end would show as a difference.
  EXPECT_EQ(std::string(kBuiltinCatalogue, kBuiltinCatalogueSize), shipped);

}

}  // namespace
