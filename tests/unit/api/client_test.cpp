#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/client.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/receive_loop.h"
#include "exchange/reply.h"
#include "platform/clock.h"
#include "qvapi.h"
#include "support/exchange_fixture.h"
#include "support/own_client.h"

namespace {

uint64_t ten() { return 10; }
uint64_t twenty() { return 20; }
void QV_CALL chat(int, const char*, int) {}

// The fifteen exports act on the library's own Client. Made anew (what a test
// does for a fresh library), it starts as the library is loaded, at the same
// address, and the exports act on the new one.
TEST(DefaultClient, MadeAnewItStartsAsTheLibraryIsLoaded) {
  support::OwnClient library;
  Client& a = library.client();
  plat_setclock(a.seams, ten);
  err_set(a.diag, QV_ERR_CONFIG, kErrNoKey);
  qv_setchat(chat);
  EXPECT_EQ(a.chat_callback, &chat) << "the exports act on the library's own Client";
  library.renew();
  Client& b = library.client();
  EXPECT_EQ(&b, &a);
  EXPECT_EQ(b.seams, PlatformSeams{});
  EXPECT_EQ(b.diag.errors.error_class, 0);
  EXPECT_EQ(b.chat_callback, nullptr);
  qv_setchat(chat);
  EXPECT_EQ(b.chat_callback, &chat);
}

// Two Clients share nothing: what one records or replaces, the other does not
// see.
TEST(DefaultClient, TwoClientsShareNothing) {
  support::OwnClient library;
  const auto other = std::make_unique<Client>();
  plat_setclock(other->seams, twenty);
  err_set(other->diag, QV_ERR_COMM, kErrTransport);
  EXPECT_EQ(plat_steady_ms(other->seams), 20u);
  EXPECT_EQ(library.client().seams.clock, nullptr);
  EXPECT_EQ(library.client().diag.errors.error_class, 0);
  plat_setclock(library.client().seams, ten);
  EXPECT_EQ(plat_steady_ms(library.client().seams), 10u);
  EXPECT_EQ(plat_steady_ms(other->seams), 20u);
  EXPECT_EQ(other->diag.errors.error_class, QV_ERR_COMM);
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
  Received wait = xch_receive(library.client().connections, conn, 0);
  const Reply* reply = wait.reply;
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(wait.failure.error_class, 0);
  fake.clear_written();
  xtest::events.clear();

  library.renew();
  EXPECT_EQ(fake.close_calls, 1);
  EXPECT_TRUE(fake.written.empty()) << "no control frame";
  EXPECT_TRUE(xtest::events.empty()) << "the dying Client tells nobody";
}

}  // namespace
