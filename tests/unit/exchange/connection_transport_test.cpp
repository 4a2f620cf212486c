// The exchange's writes over a transport that takes nothing for a while (a
// full link window): the transport's own work runs in between, and the write
// gives up at the time-out instead of spinning for ever.
#include <gtest/gtest.h>

#include <vector>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "api/client.h"
#include "exchange/connection.h"
#include "exchange/receive_loop.h"
#include "platform/clock.h"
#include "support/exchange_fixture.h"
#include "support/own_client.h"
#include "transport/transport.h"

namespace {

struct Stalling {
  int polls_before_room = 0;  // polls until writes take bytes again (-1: never)
  uint32_t take = 5;          // bytes a write takes when there is room
  int restall = 0;            // polls_before_room again after each write that took bytes
  std::vector<uint8_t> written;
  std::vector<uint32_t> poll_waits;
  int writes = 0;
  DriverResult poll_result{};
};
uint64_t g_now = 5'000'000;  // ms

DriverResult stall_write(void* h, const uint8_t* data, uint32_t length, uint32_t* count) {
  auto* s = static_cast<Stalling*>(h);
  ++s->writes;
  *count = 0;
  if (s->polls_before_room != 0) return {};
  const uint32_t n = length < s->take ? length : s->take;
  s->written.insert(s->written.end(), data, data + n);
  *count = n;
  s->polls_before_room = s->restall;
  return {};
}

DriverResult stall_poll(void* h, uint32_t wait_ms) {
  auto* s = static_cast<Stalling*>(h);
  s->poll_waits.push_back(wait_ms);
  g_now += 1000;  // each wait on the far end costs a second
  if (s->polls_before_room > 0) --s->polls_before_room;
  return s->poll_result;
}

const TransportDriver kStallingDriver = {"STALL", nullptr, stall_write, nullptr, nullptr, stall_poll};

class TransferTest : public testing::Test {
 protected:
  support::OwnClient library_;
  Stalling line;
  TransportHandle transport{&kStallingDriver, &line};
  // A connection of the test's library, on the stalling transport.
  Connection conn{0, ConnectionConfig{}, library_.client().connections};

  void SetUp() override {
    g_now = 5'000'000;
    plat_setclock(library_.client().seams, [] { return g_now; });
    conn.transport = &transport;
  }
};

TEST_F(TransferTest, WriteThatTakesNothingLetsTheTransportWorkUntilThereIsRoom) {
  line.polls_before_room = 3;
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(xch_writeall(conn, data.data(), 7, g_now + 10'000).failed());
  EXPECT_EQ(line.written, data);
  EXPECT_EQ(line.poll_waits, (std::vector<uint32_t>{kTransportWriteWaitMs, kTransportWriteWaitMs,
                                                     kTransportWriteWaitMs}));
}

TEST_F(TransferTest, WriteGivesUpAtTheDeadline) {
  line.polls_before_room = -1;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(xch_writeall(conn, data, 3, g_now + 10'000).error_class, QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTransport);
  // Not before the deadline has passed: one second per poll here.
  EXPECT_EQ(line.poll_waits.size(), 11u);
}

TEST_F(TransferTest, TransportFailureWhileWaitingEndsTheWrite) {
  line.polls_before_room = -1;
  line.poll_result = ErrorPair{QV_ERR_COMM, kErrLinkDead};
  const uint8_t data[1] = {9};
  EXPECT_EQ(xch_writeall(conn, data, 1, g_now + 10'000), (ErrorPair{QV_ERR_COMM, kErrLinkDead}));
  EXPECT_EQ(line.poll_waits.size(), 1u);
}

TEST_F(TransferTest, PollReachesTheHandlesOwnDriver) {
  EXPECT_FALSE(xch_poll(conn, 250).failed());
  EXPECT_EQ(line.poll_waits, (std::vector<uint32_t>{250}));
  // A driver with no work of its own, or no transport: nothing to do.
  const TransportDriver plain = {"PLAIN", nullptr, stall_write, nullptr, nullptr, nullptr};
  TransportHandle other{&plain, &line};
  conn.transport = &other;
  EXPECT_FALSE(xch_poll(conn, 250).failed());
  conn.transport = nullptr;
  EXPECT_FALSE(xch_poll(conn, 250).failed());
  EXPECT_EQ(line.poll_waits.size(), 1u);
}

// The payload's write steps over a transport that takes nothing: the step
// waits on the transport's own work, and after the connection's time-out
// without a byte taken the send has failed, in a flush as in the wait for the
// reply (which writes the rest of a request first).
class StalledPayload : public xtest::ExchangeTest {};

uint64_t g_racing = 0;

TEST_F(StalledPayload, FlushGivesUpAfterTheTimeOut) {
  fake.max_write = 100;
  std::vector<uint8_t> payload(10000, 'p');
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(payload.data(), 10000), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  fake.max_write = 0;
  g_racing = xtest::fake_ms;
  plat_setclock(library.client().seams, [] { return g_racing += 1000; });
  EXPECT_EQ(xch_flush(conn).error_class, QV_ERR_COMM);
  plat_setclock(library.client().seams, xtest::steady_now);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrTransport);
  EXPECT_LT(fake.write_calls, 2 * static_cast<int>(conn->choices.timeout) + 10);
}

TEST_F(StalledPayload, WaitForTheReplyGivesUpAfterTheTimeOut) {
  fake.max_write = 100;
  const std::string path = "stalled.bin";
  xtest::write_file(path, std::string(10000, 'f'));
  ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{path.c_str()}, .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  fake.max_write = 0;
  g_racing = xtest::fake_ms;
  plat_setclock(library.client().seams, [] { return g_racing += 1000; });
  const Received wait = xch_receive(library.client().connections, conn, 0);
  plat_setclock(library.client().seams, xtest::steady_now);
  ASSERT_TRUE(wait.failed());
  EXPECT_EQ(wait.reply, nullptr);
  EXPECT_EQ(wait.failure.error_class, QV_ERR_COMM);
  EXPECT_EQ(wait.failure.error_code, kErrTransport);
}

}  // namespace
