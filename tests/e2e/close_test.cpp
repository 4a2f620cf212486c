// What the switch hears when the host disconnects: an acknowledgement for a
// reply taken in full, a rejection for one left unread, nothing when no reply
// was taken; and the catalogue update that runs first when a reply asks for it.
#include <gtest/gtest.h>

#include "api/client.h"
#include "diag/error_codes.h"
#include "e2e_support.h"

namespace e2e {
namespace {

bool settled(const qvs::QvSwitch& sw) { return sw.connections_closed() >= 1; }

TEST_F(SwitchFixture, ReplyReadInFullIsAcknowledgedOnClose) {
  start();
  ASSERT_EQ(send_document(pattern(50), 1, 0), 0);
  expect_stored_reply();
  ASSERT_EQ(send_fetch(), 0);
  Bytes buffer(100);
  ASSERT_EQ(qv_get(buffer.data(), 100, nullptr, nullptr), 0);
  EXPECT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(sw_->wait_until(settled, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 1);
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 0);
  // The acknowledgement confirmed the delivery.
  EXPECT_TRUE(mailbox().empty());
  EXPECT_EQ(qv_disconnect(), 0);  // not connected: nothing more happens
  EXPECT_EQ(qv_end(), 0);
}

TEST_F(SwitchFixture, ReplyLeftUnreadIsRejectedOnClose) {
  start();
  ASSERT_EQ(send_document(pattern(50), 1, 0), 0);
  expect_stored_reply();
  ASSERT_EQ(send_fetch(), 0);
  uint8_t small[4];
  ASSERT_EQ(qv_get(small, sizeof small, nullptr, nullptr), QV_ERR_RESOURCE);
  EXPECT_EQ(qv_end(), 0);
  ASSERT_TRUE(sw_->wait_until(settled, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 1);
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 0);
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_F(SwitchFixture, NoControlFrameWhenNoReplyWasTaken) {
  start();
  ASSERT_EQ(qv_connect(), 0);
  EXPECT_EQ(qv_disconnect(), 0);
  ASSERT_EQ(send_document(pattern(50), 1, 0), 0);  // connects again by itself
  EXPECT_EQ(qv_disconnect(), 0);                   // reply never taken
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.connections_closed() >= 2; }, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 0);
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 0);
  EXPECT_EQ(sw_->connections_accepted(), 2);
}

// The update replaces the catalogue the library reads its texts from: the one
// in QVDIR. The inbox list and the fetched files stay in the current directory.
TEST_F(SwitchFixture, CatalogueUpdateReplacesMessageCfgAndKeepsTheOldOne) {
  start();
  const Bytes old_catalogue = bytes_of("57|old text\n");
  const Bytes new_catalogue = bytes_of("57|Fresh catalogue text\n1006|%s\n");
  write_file(qvdir_ / "message.cfg", old_catalogue);
  write_file(qvdir_ / "message.bck", bytes_of("older still\n"));
  ASSERT_TRUE(sw_->put_update(kSource, new_catalogue));

  ASSERT_EQ(send_document(pattern(10), 1, 0), 0);
  expect_stored_reply();
  ASSERT_NE(library_.client().connection->exchange.reply->update_flag, 0);
  EXPECT_EQ(qv_disconnect(), 0);

  EXPECT_TRUE(read_file(qvdir_ / "message.cfg") == new_catalogue);
  EXPECT_TRUE(read_file(qvdir_ / "message.bck") == old_catalogue);
  EXPECT_FALSE(fs::exists(work_ / "kreupdt" / "message.cfg"));
  EXPECT_FALSE(fs::exists(work_ / "message.cfg"));
  char text[1024];
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, text, 57), 1);
  EXPECT_STREQ(text, "Fresh catalogue text");
  EXPECT_FALSE(fs::exists(work_ / "$$inbox.txt"));
  ASSERT_TRUE(sw_->wait_until(settled, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 1);
  EXPECT_FALSE(sw_->update_waiting(kSource));
  // The inbox list and the fetch went out before the acknowledgement.
  const auto requests = sw_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header.subject, "InboxList");
  EXPECT_EQ(requests[2].header.subject, "FetchUpdate");
}

TEST_F(SwitchFixture, AutoupdateOffLeavesTheCatalogueAlone) {
  start("Autoupdate=n\n");
  write_file(qvdir_ / "message.cfg", bytes_of("57|old text\n"));
  ASSERT_TRUE(sw_->put_update(kSource, bytes_of("57|new\n")));
  ASSERT_EQ(send_document(pattern(10), 1, 0), 0);
  expect_stored_reply();
  EXPECT_EQ(qv_disconnect(), 0);
  EXPECT_TRUE(read_file(qvdir_ / "message.cfg") == bytes_of("57|old text\n"));
  EXPECT_TRUE(sw_->update_waiting(kSource));
  EXPECT_EQ(sw_->requests().size(), 1u);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(SwitchFixture, ConnectToAStoppedSwitchFailsAndSendTriesAgain) {
  start();
  sw_->stop();
  const int result = qv_connect();
  EXPECT_EQ(result, QV_ERR_COMM);
  int code = 0, status = 0;
  char* text = nullptr;
  qv_getstatus(nullptr, nullptr, nullptr, &code, &status, &text);
  EXPECT_NE(code, 0);
  EXPECT_EQ(status, code);
  EXPECT_STREQ(text, qv_errormsg());
  EXPECT_TRUE(saw_error_event());
  EXPECT_EQ(library_.client().connected, 0);
  EXPECT_EQ(send_document(pattern(10), 0, 0), QV_ERR_COMM);
  EXPECT_EQ(qv_disconnect(), 0);
}

}  // namespace
}  // namespace e2e
