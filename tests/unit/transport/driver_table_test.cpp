// Choosing, opening and closing a transport through the driver table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/client.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "platform/memory.h"
#include "support/loopback.h"
#include "support/own_client.h"
#include "transport/link_driver.h"
#include "transport/tcp_driver.h"
#include "transport/transport.h"
#include "transport/transport_context.h"

namespace {

// State shared by answer_items and the fake driver; SetUp resets all of it, so each test starts
// from the same answers and counts.
std::string g_transport_name;
bool g_answer_transport = true;
std::string g_address;
std::vector<int> g_items_asked;

// Settings provider given to drv_open: records each item asked, answers kItemTransport with
// g_transport_name unless g_answer_transport is off, kItemAddress with g_address, and returns -1
// for anything else.
int16_t answer_items(const char*, int item, char* answer) {
  g_items_asked.push_back(item);
  if (item == kItemTransport && g_answer_transport) {
    std::snprintf(answer, kSettingAnswerSize, "%s", g_transport_name.c_str());
    return 0;
  }
  if (item == kItemAddress) {
    std::snprintf(answer, kSettingAnswerSize, "%s", g_address.c_str());
    return 0;
  }
  return -1;
}

// A driver that records its open and returns chosen results.
int g_fake_handle;
int16_t g_fake_open_result = 0;
int16_t g_fake_close_result = 0;
int g_fake_closes = 0;
std::string g_fake_profile;
const TransportContext* g_fake_context = nullptr;
int g_fake_controls = 0;

// Records the profile and context, and hands back &g_fake_handle only on success, so a failed open
// leaves *handle as it was.
int16_t fake_open(TransportContext& context, const char* profile, void** handle, SettingsProvider) {
  g_fake_profile = profile;
  g_fake_context = &context;
  if (g_fake_open_result == 0) *handle = &g_fake_handle;
  return g_fake_open_result;
}
// Checks that close gets the very handle fake_open handed back.
int16_t fake_close(void* handle) {
  EXPECT_EQ(handle, &g_fake_handle);
  ++g_fake_closes;
  return g_fake_close_result;
}

// Checks the handle and code, counts the call and always returns QV_ERR_COMM.
int16_t fake_control(void* handle, DriverControlCode code) {
  EXPECT_EQ(handle, &g_fake_handle);
  EXPECT_EQ(code, DriverControlCode::RequestTurn);
  ++g_fake_controls;
  return QV_ERR_COMM;
}

// fake_driver sets six fields, leaving the control slot value-initialized; controlled_driver fills
// it with fake_control.
const TransportDriver fake_driver = {"FAKE", nullptr, nullptr, fake_open, fake_close, nullptr};
const TransportDriver controlled_driver = {"CTRL", nullptr, nullptr, fake_open, fake_close, nullptr, fake_control};

// context_ is built from the client's diagnostics and seams, so errors raised through it show in
// library_.client().diag and allocation failures set on the seams reach drv_open.
class DriverTable : public testing::Test {
 protected:
  void SetUp() override {
    g_transport_name = "IP";
    g_answer_transport = true;
    g_address.clear();
    g_items_asked.clear();
    g_fake_open_result = 0;
    g_fake_close_result = 0;
    g_fake_closes = 0;
    g_fake_profile.clear();
    g_fake_context = nullptr;
    g_fake_controls = 0;
  }
  support::OwnClient library_;
  TransportContext context_{library_.client().diag, library_.client().seams};
};

// drv_find compares names exactly, case and blanks included, and gives null for a null name.
TEST(DriverFind, NameMatchesExactly) {
  EXPECT_EQ(drv_find("IP"), &tcp_driver);
  EXPECT_EQ(drv_find("ASYNC"), &async_driver);
  for (const char* name : {"ip", "Ip", "IP ", " IP", "I", "IPX", "", "async", "Async", "ASYNC "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(drv_find(name), nullptr);
  }
  EXPECT_EQ(drv_find(nullptr), nullptr);
}

// The list holds IP then ASYNC and ends with a null entry.
TEST(DriverList, IpThenAsync) {
  EXPECT_EQ(driver_list[0], &tcp_driver);
  EXPECT_EQ(driver_list[1], &async_driver);
  EXPECT_EQ(driver_list[2], nullptr);
}

// Lowercase and empty names find no driver; drv_open returns and records QV_ERR_CONFIG with
// kErrNoDriver.
TEST_F(DriverTable, UnknownTransportNameFails) {
  for (const char* name : {"async", "ip", ""}) {
    SCOPED_TRACE(name);
    g_transport_name = name;
    // Starting non-null shows that drv_open sets the transport to null on failure.
    TransportHandle* transport = reinterpret_cast<TransportHandle*>(&g_fake_handle);
    EXPECT_EQ(drv_open(context_, "P", &transport, answer_items), (ErrorPair{QV_ERR_CONFIG, kErrNoDriver}));
    EXPECT_EQ(transport, nullptr);
    EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_CONFIG);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoDriver);
  }
}

// Without an answer for kItemTransport the open fails after that single question.
TEST_F(DriverTable, UnansweredTransportItemFails) {
  g_answer_transport = false;
  TransportHandle* transport = nullptr;
  EXPECT_EQ(drv_open(context_, "P", &transport, answer_items), (ErrorPair{QV_ERR_CONFIG, kErrNoTransportItem}));
  EXPECT_EQ(transport, nullptr);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoTransportItem);
  EXPECT_EQ(g_items_asked, std::vector<int>{kItemTransport});
}

// With allocation failing as set through plat_failalloc_after, drv_open returns QV_ERR_RESOURCE
// with kErrNoHandleMemory and asks no item at all, so the handle memory is taken before the
// transport name is read.
TEST_F(DriverTable, NoMemoryForTransportHandle) {
  plat_failalloc_after(library_.client().seams, 1);
  TransportHandle* transport = nullptr;
  EXPECT_EQ(drv_open(context_, "P", &transport, answer_items), (ErrorPair{QV_ERR_RESOURCE, kErrNoHandleMemory}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoHandleMemory);
  EXPECT_TRUE(g_items_asked.empty());
}

// driver_override replaces the lookup by name, but kItemTransport is still asked, and only it; the
// driver's handle ends up in transport->handle.
TEST_F(DriverTable, OverrideStillAsksForTheTransportName) {
  context_.driver_override = &fake_driver;
  g_transport_name = "ASYNC";  // not a driver of the list; the override wins
  TransportHandle* transport = nullptr;
  ASSERT_EQ(drv_open(context_, "PROFILE", &transport, answer_items), ErrorPair{});
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(g_items_asked, std::vector<int>{kItemTransport});
  EXPECT_EQ(transport->driver, &fake_driver);
  EXPECT_EQ(transport->handle, &g_fake_handle);
  EXPECT_EQ(g_fake_profile, "PROFILE");
  EXPECT_EQ(g_fake_context, &context_);  // the caller's, passed down
  EXPECT_EQ(drv_close(transport), 0);
  EXPECT_EQ(g_fake_closes, 1);
}

// The driver's open result comes back as the error class, and drv_open records nothing itself.
TEST_F(DriverTable, DriverOpenFailureIsPassedOnUnchanged) {
  context_.driver_override = &fake_driver;
  g_fake_open_result = QV_ERR_FILE;
  TransportHandle* transport = nullptr;
  EXPECT_EQ(drv_open(context_, "P", &transport, answer_items).error_class, QV_ERR_FILE);
  EXPECT_EQ(transport, nullptr);
  EXPECT_EQ(library_.client().diag.errors.error_class, 0);  // the driver raises its own failures
}

// drv_close returns the driver's close result as it is: zero, QV_ERR_COMM or -9.
TEST_F(DriverTable, CloseReturnsTheDriversResult) {
  context_.driver_override = &fake_driver;
  for (int16_t result : {int16_t{0}, int16_t{QV_ERR_COMM}, int16_t{-9}}) {
    g_fake_close_result = result;
    TransportHandle* transport = nullptr;
    ASSERT_EQ(drv_open(context_, "P", &transport, answer_items), ErrorPair{});
    EXPECT_EQ(drv_close(transport), result);  // and frees the handle (the leak check sees it)
  }
  EXPECT_EQ(g_fake_closes, 3);
}

// A control reaches the driver that has a slot for it with the handle and
// its result; a driver without one, or no transport, takes it as done.
TEST_F(DriverTable, ControlReachesOnlyADriverWithItsOwnSlot) {
  struct Case {
    const TransportDriver* driver;
    int16_t result;
    int controls;
  };
  // fake_driver has no control slot, so the result is 0 and no call reaches it;
  // controlled_driver's call is made once and its result comes back.
  for (const Case& c : {Case{&fake_driver, 0, 0}, Case{&controlled_driver, -2, 1}}) {
    SCOPED_TRACE(c.driver->name);
    g_fake_controls = 0;
    context_.driver_override = c.driver;
    TransportHandle* transport = nullptr;
    ASSERT_EQ(drv_open(context_, "P", &transport, answer_items), ErrorPair{});
    EXPECT_EQ(drv_control(transport, DriverControlCode::RequestTurn), c.result);
    EXPECT_EQ(g_fake_controls, c.controls);
    EXPECT_EQ(drv_close(transport), 0);
  }
  // With no transport the control counts as done.
  EXPECT_EQ(drv_control(nullptr, DriverControlCode::RequestTurn), 0);
  // tcp_driver fills its control slot with drv_nocontrol.
  EXPECT_EQ(tcp_driver.control, &drv_nocontrol);
}

// The address item answers with the listener's text, so drv_open finds tcp_driver by the name IP
// and connects; the accept shows the connection arrived.
TEST_F(DriverTable, OpensTheIpDriverByName) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  g_address = listener.text();
  TransportHandle* transport = nullptr;
  ASSERT_EQ(drv_open(context_, "IP", &transport, answer_items), ErrorPair{});
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->driver, &tcp_driver);
  EXPECT_TRUE(listener.accept().valid());
  EXPECT_EQ(drv_close(transport), 0);
}

// A refused connection returns and records QV_ERR_COMM with kErrConnectFailed, and the transport
// is left null.
TEST_F(DriverTable, IpOpenFailureFreesTheTransportHandle) {
  g_address = loopback::address_text(loopback::refused_port());
  TransportHandle* transport = nullptr;
  EXPECT_EQ(drv_open(context_, "IP", &transport, answer_items), (ErrorPair{QV_ERR_COMM, kErrConnectFailed}));
  EXPECT_EQ(transport, nullptr);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrConnectFailed);
}

}  // namespace
