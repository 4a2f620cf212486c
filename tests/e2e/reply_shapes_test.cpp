// Reply frames of every shape, sent byte for byte by the switch, against the
// real library over a socket: what the host gets (result, bytes, error text)
// and what the close tells the switch. The frame's length decides what a
// reply carries; a reply is acknowledged only when the host got all of it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "diag/error_codes.h"
#include "e2e_support.h"
#include "payload_codec.h"
#include "wire_frames.h"

namespace e2e {
namespace {

enum class ReadAs { Buffer, File };
enum class Control { None, Ack, Reject };

struct ShapeCase {
  const char* name;
  qvs::ReplyFields fields;
  ReadAs read = ReadAs::Buffer;
  unsigned capacity = 64;
  std::size_t stall_after = 0;  // non-zero: only this many payload bytes are sent, then nothing
  int result = 0;
  int error_code = -1;          // -1: not looked at
  Bytes bytes{};                // what reaches the host (buffer or file)
  std::string text{};           // qv_errormsg, when not empty
  Control control = Control::Ack;
  bool update_pass = false;     // the close asks for the inbox list
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

const Bytes kTwenty = bytes_of("twenty bytes carried");
const Bytes kTwentyFour = bytes_of("twenty-four bytes carried");

qvs::ReplyFields shape(const Bytes& wire, uint32_t data_size, uint8_t flags = 0) {
  qvs::ReplyFields f;
  f.text = "OK";
  f.file_name = "shape.bin";
  f.kind = 261;  // a document (kind 5): qv_getfile stores it
  f.reference = 4242;
  f.flags = flags;
  f.data_size = data_size;
  f.payload = wire;
  return f;
}

qvs::ReplyFields packed(const Bytes& plain, uint32_t data_size) {
  return shape(qvs::payload_deflate(plain), data_size, qvs::kReplyCompressed);
}

qvs::ReplyFields error_reply_fields(uint8_t status, const std::string& text, uint32_t data_size) {
  qvs::ReplyFields f;
  f.status = status;
  f.payload = bytes_of(text);
  f.data_size = data_size;
  return f;
}

qvs::ReplyFields empty_fetch_reply(uint8_t flags) {
  qvs::ReplyFields f;
  f.flags = flags;
  return f;
}

qvs::ReplyFields zero_byte_file(const std::string& name) {
  qvs::ReplyFields f = shape({}, 0);
  f.file_name = name;
  return f;
}

qvs::ReplyFields with_kind(qvs::ReplyFields f, uint16_t kind, const std::string& file_name = "shape.bin") {
  f.kind = kind;
  f.file_name = file_name;
  return f;
}

const ShapeCase kShapes[] = {
    {"plain_smaller_data_size_buffer", shape(kTwenty, 8), ReadAs::Buffer, 64, 0, 0, -1, kTwenty},
    {"plain_smaller_data_size_file", shape(kTwenty, 8), ReadAs::File, 0, 0, 0, -1, kTwenty},
    {"plain_zero_data_size_buffer", shape(kTwentyFour, 0), ReadAs::Buffer, 64, 0, 0, -1, kTwentyFour},
    {"plain_zero_data_size_file", shape(kTwentyFour, 0), ReadAs::File, 0, 0, 0, -1, kTwentyFour},
    {"compressed_smaller_data_size_buffer", packed(kTwentyFour, 8), ReadAs::Buffer, 64, 0, 0, -1, kTwentyFour},
    {"compressed_zero_data_size_buffer", packed(kTwentyFour, 0), ReadAs::Buffer, 64, 0, 0, -1, kTwentyFour},
    {"compressed_zero_data_size_file", packed(kTwentyFour, 0), ReadAs::File, 0, 0, 0, -1, kTwentyFour},
    {"plain_larger_data_size_buffer", shape(kTwenty, 30), ReadAs::Buffer, 64, 0, QV_ERR_COMM, kErrPayload, kTwenty, "",
     Control::Reject},
    {"plain_larger_data_size_file", shape(kTwenty, 30), ReadAs::File, 0, 0, QV_ERR_COMM, kErrPayload, {}, "",
     Control::Reject},
    {"compressed_larger_data_size_buffer", packed(kTwentyFour, 40), ReadAs::Buffer, 64, 0, QV_ERR_COMM, kErrPayload,
     kTwentyFour, "", Control::Reject},
    {"compressed_larger_data_size_file", packed(kTwentyFour, 40), ReadAs::File, 0, 0, QV_ERR_COMM, kErrPayload, {}, "",
     Control::Reject},
    {"plain_beyond_the_buffer", shape(kTwenty, 4), ReadAs::Buffer, 10, 0, QV_ERR_COMM, kErrPayload,
     Bytes(kTwenty.begin(), kTwenty.begin() + 10), "", Control::Reject},
    {"error_reply_zero_data_size", error_reply_fields(7, "mailbox full", 0), ReadAs::Buffer, 64, 0, -7, kErrRemote, {},
     "REMOTE ERROR : mailbox full"},
    {"empty_fetch_reply", empty_fetch_reply(0), ReadAs::File, 0, 0, QV_ERR_SEQUENCE, kErrNoFile},
    {"empty_fetch_reply_with_update", empty_fetch_reply(qvs::kReplyUpdate), ReadAs::File, 0, 0, QV_ERR_SEQUENCE,
     kErrNoFile, {}, "", Control::Ack, true},
    {"empty_fetch_reply_compressed", with_kind(packed({}, 0), 0, ""), ReadAs::File, 0, 0, QV_ERR_SEQUENCE, kErrNoFile},
    // Kind byte 0 is "no file"; one that carries bytes or names a file all
    // the same is a document the host did not get, told apart by its code.
    {"kind_low_byte_0_with_payload", with_kind(shape(kTwenty, 20), 512), ReadAs::File, 0, 0, QV_ERR_SEQUENCE,
     kErrKindNoFile, {}, "", Control::Reject},
    {"kind_0_naming_a_file", with_kind(shape({}, 0), 0, "named.bin"), ReadAs::File, 0, 0, QV_ERR_SEQUENCE,
     kErrKindNoFile, {}, "", Control::Reject},
    {"kind_0_compressed_with_payload", with_kind(packed(kTwentyFour, 0), 256), ReadAs::File, 0, 0, QV_ERR_SEQUENCE,
     kErrKindNoFile, {}, "", Control::Reject},
    // A name this system cannot use gives way to one made from the document.
    {"zero_byte_file_with_unsafe_name", zero_byte_file("../evil.bin"), ReadAs::File, 0, 0, 0, -1, {}, "",
     Control::Ack},
    {"zero_byte_file_with_empty_name", zero_byte_file(""), ReadAs::File, 0, 0, 0, -1, {}, "", Control::Ack},
};

class ReplyShapes : public SwitchFixture, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ReplyShapes, HostGetsWhatTheFrameCarries) {
  const ShapeCase& c = GetParam();
  start();
  std::vector<uint8_t> frame = qvs::build_reply(c.fields);
  sw_->set_fault(qvs::Fault{.raw_reply = frame});
  ASSERT_EQ(send_fetch(), 0) << qv_errormsg();

  Bytes got;
  int result = 0;
  if (c.read == ReadAs::Buffer) {
    Bytes buffer(c.capacity, 0xEE);
    unsigned received = 0, reference = 0;
    result = qv_get(buffer.data(), c.capacity, &received, &reference);
    got.assign(buffer.begin(), buffer.begin() + received);
    if (result == 0) {
      EXPECT_EQ(reference, 4242u);
    }
  } else {
    char path[kSavePathSize] = {};
    const std::string dir = save_.string() + "/";
    std::memcpy(path, dir.c_str(), dir.size() + 1);
    result = qv_getfile(path, nullptr, nullptr, nullptr);
    const auto files = files_in(save_);
    if (result == 0) {
      ASSERT_EQ(files.size(), 1u);
      got = read_file(files[0]);
    } else {
      EXPECT_TRUE(files.empty()) << "a failed reply leaves no file";
    }
  }
  EXPECT_EQ(result, c.result) << qv_errormsg();
  if (c.error_code >= 0) {
    EXPECT_EQ(library_.client().diag.errors.error_code, c.error_code) << qv_errormsg();
  }
  EXPECT_EQ(got, c.bytes);
  if (!c.text.empty()) {
    EXPECT_EQ(std::string(qv_errormsg()), c.text);
  }

  qv_disconnect();
  ASSERT_TRUE(sw_->wait_until(
      [](const qvs::QvSwitch& sw) { return sw.connections_closed() == sw.connections_accepted(); }, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), c.control == Control::Ack ? 1 : 0);
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), c.control == Control::Reject ? 1 : 0);
  bool listed = false;
  for (const auto& r : sw_->requests()) listed = listed || r.header.subject == "InboxList";
  EXPECT_EQ(listed, c.update_pass);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& c) { return c.param.name; });

// A payload that stops part-way times out like a fixed part that does: the
// next request goes out on a fresh transport and succeeds, and the unread
// reply is never acknowledged.
TEST_F(SwitchFixture, StalledPayloadTimesOutAndTheNextRequestSucceeds) {
  start();
  std::vector<uint8_t> frame = qvs::build_reply(shape(pattern(100), 100));
  frame.resize(frame.size() - 90);
  sw_->set_fault(qvs::Fault{.raw_reply = frame});
  ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
  race_clock();
  Bytes buffer(200);
  unsigned received = 0;
  EXPECT_EQ(qv_get(buffer.data(), 200, &received, nullptr), QV_ERR_SEQUENCE);
  plat_setclock(library_.client().seams, nullptr);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTimeout);

  ASSERT_EQ(send_document(pattern(10), 0, 0), 0) << qv_errormsg();
  expect_stored_reply();
  EXPECT_EQ(mailbox().size(), 1u);
  qv_disconnect();
  ASSERT_TRUE(sw_->wait_until(
      [](const qvs::QvSwitch& sw) { return sw.connections_closed() == sw.connections_accepted(); }, 3000));
  EXPECT_EQ(sw_->connections_accepted(), 2);
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 1) << "the second reply, on the fresh transport";
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 0);
}

}  // namespace
}  // namespace e2e
