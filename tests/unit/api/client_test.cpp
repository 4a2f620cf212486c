#include <gtest/gtest.h>

#include <string>

#include "api/client.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/reply.h"
#include "platform/clock.h"
#include "qvapi.h"
#include "support/exchange_fixture.h"
#include "support/own_client.h"

namespace {

uint64_t ten() { return 10; }
uint64_t twenty() { return 20; }
void QV_CALL chat(int, const char*, int) {}

// Everything the exports and the layers below keep goes to the Client in
// force; the one a scope replaced is left as it was and is back at its end.
TEST(ClientInPlace, TheClientInForceHoldsAllTheLibrarysState) {
  support::OwnClient outer;
  Client& a = outer.client();
  plat_setclock(plat_seams(), ten);
  err_set(lib_diag(), QV_ERR_CONFIG, kErrNoKey);
  qv_setchat(chat);
  {
    support::OwnClient inner;
    Client& b = inner.client();
    EXPECT_EQ(&lib_client(), &b);
    EXPECT_EQ(&xch_connections(), &b.connections);
    EXPECT_EQ(&lib_diag().errors, &b.diag.errors);
    EXPECT_EQ(lib_diag().errors.error_class, 0) << "a new Client starts as the library is loaded";
    EXPECT_EQ(b.chat_callback, nullptr);
    plat_setclock(plat_seams(), twenty);
    EXPECT_EQ(plat_steady_ms(plat_seams()), 20u);
    err_set(lib_diag(), QV_ERR_COMM, kErrTransport);
  }
  EXPECT_EQ(&lib_client(), &a);
  EXPECT_EQ(plat_steady_ms(plat_seams()), 10u);
  EXPECT_EQ(lib_diag().errors.error_class, QV_ERR_CONFIG);
  EXPECT_EQ(lib_diag().errors.error_code, kErrNoKey);
  EXPECT_EQ(a.chat_callback, &chat);
}

class ClientEnd : public xtest::ExchangeTest {};

// A Client that dies in the middle of a compressed reply gives back its
// transport and the reply (the sanitizers see a leak otherwise), and answers
// nothing: the switch keeps a reply nobody confirmed.
TEST_F(ClientEnd, AClientThatDiesClosesItsConnectionsWithoutAnAnswer) {
  start_exchange();
  fake::ReplyShape shape;
  shape.flags = 0x40;
  shape.data_size = 300;
  fake.feed(fake::build_reply(shape, xtest::deflate_bytes(xtest::bytes(std::string(300, 'z')))));
  const Reply* reply = xch_receive(conn, 0);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->error_class, 0);
  fake.clear_written();
  xtest::events.clear();

  library.renew();
  EXPECT_EQ(fake.close_calls, 1);
  EXPECT_TRUE(fake.written.empty()) << "no control frame";
  EXPECT_TRUE(xtest::events.empty()) << "the dying Client tells nobody";
}

}  // namespace
