// The serial port driver over pseudo-terminals: what it sets on the line and
// puts back, single bytes with their time-outs, and the table of open ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "platform/memory.h"
#include "support/pty_pair.h"
#include "support/own_client.h"
#include "transport/serial_port.h"
#include "support/scratch_dir.h"

namespace {

std::vector<std::string> g_events;
void record_event(int, int, const char* text, void*) { g_events.emplace_back(text); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    std::ofstream(dir_.file("message.cfg")) << "1006|error %s\n46|port not opened\n31|no memory for port\n"
                                               "1027|holding %s for %d ms\n";
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  dir_.str().c_str());
    library_.client().diag.events.sink = record_event;
    ASSERT_TRUE(pty_.ok());
  }
  void TearDown() override {
    while (ports_.count > 0) ser_close(ports_, ports_.ports[ports_.count - 1]);
  }

  void* open(const std::string& name, int32_t rate = 9600, int16_t expect_fresh = 1) {
    void* port = nullptr;
    int16_t fresh = -1;
    EXPECT_EQ(ser_open(ports_, name.c_str(), rate, &port, &fresh), 0);
    EXPECT_EQ(fresh, expect_fresh);
    return port;
  }

  // With `cause`, the text names the device and why it was refused.
  void expect_refused(int16_t result, int16_t error_class, int16_t code, const std::string& cause = "") {
    EXPECT_EQ(result, error_class);
    EXPECT_EQ(library_.client().diag.errors.error_class, error_class);
    EXPECT_EQ(library_.client().diag.errors.error_code, code);
    ASSERT_FALSE(g_events.empty());
    const std::string text =
        std::string("error API ERROR ") + (code == kErrSerialPortOpen ? "port not opened" : "no memory for port");
    EXPECT_EQ(g_events.back(), cause.empty() ? text : text + ": " + cause);
  }

  support::OwnClient library_;
  ScratchDir dir_;
  PtyPair pty_;
  // Each test's own table: no port or hang-up of an earlier test holds its
  // pseudo-terminal names, which are used again.
  SerialPorts ports_{library_.client().diag, library_.client().seams};
};

// A line left cooked, with two stop bits, at 2400 baud with software flow
// control: everything the port driver sets differs from it. (A pseudo-terminal
// keeps 8 data bits without parity whatever it is told.)
termios odd_settings(termios t) {
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_oflag |= OPOST;
  t.c_iflag |= ICRNL | IXON | IXOFF | INPCK;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cflag |= CSTOPB;
  cfsetispeed(&t, B2400);
  cfsetospeed(&t, B2400);
  return t;
}

void expect_same(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
}

TEST_F(SerialPortTest, OpenSetsRawEightNoneOneWithHardwareFlowAndCloseRestores) {
  pty_.set(odd_settings(pty_.settings()));
  const termios before = pty_.settings();
  ASSERT_NE(before.c_cflag & CSTOPB, 0u);

  void* port = open(pty_.path(), 115200);
  ASSERT_NE(port, nullptr);
  const termios t = pty_.settings();
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | IXANY | INPCK | ISTRIP), 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));

  EXPECT_EQ(ser_close(ports_, port), 0);
  expect_same(pty_.settings(), before);
  EXPECT_EQ(ports_.count, 0);
}

TEST_F(SerialPortTest, RateOutsideTheListKeepsTheSpeedButSetsTheFraming) {
  pty_.set(odd_settings(pty_.settings()));
  for (int32_t rate : {300, 14400, -1}) {
    SCOPED_TRACE(rate);
    void* port = open(pty_.path(), rate);
    const termios t = pty_.settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    ser_close(ports_, port);
    ports_.hang_up_count = 0;  // no hang-up hold between the cases
  }
}

TEST_F(SerialPortTest, BytesBothWays) {
  void* port = open(pty_.path());
  // Every byte value passes unchanged: no line-end or parity handling.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (char c : all) ASSERT_EQ(ser_putbyte(port, static_cast<uint8_t>(c)), 0);
  std::string seen = pty_.receive();
  EXPECT_EQ(seen, all);

  pty_.send(all);
  std::string got;
  uint8_t b = 0;
  while (ser_getbyte(port, &b, 200) == 1) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, all);
}

TEST_F(SerialPortTest, GetByteWaitsItsTimeOut) {
  void* port = open(pty_.path());
  uint8_t b = 0;
  // Time-out 0 as the very first read takes only what is there, instead of
  // waiting the 5 s that the open set. (Bounds are loose: the machine may be busy.)
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ser_getbyte(port, &b, 0), 0);
  EXPECT_LT(seconds_since(start), 1.0);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ser_getbyte(port, &b, 200), 0);
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 0.18);
  EXPECT_LT(waited, 2.0);

  // A wait of a millisecond or two is never cut short: the link's timers
  // wait that long for a timer that is nearly due, and a wait that ended at
  // once would spin until it is.
  for (uint32_t ms : {1u, 2u, 3u}) {
    SCOPED_TRACE(ms);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ser_getbyte(port, &b, ms), 0);
    EXPECT_GE(seconds_since(start), ms / 1000.0);
  }

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ser_getbyte(port, &b, 0), 0);
  EXPECT_LT(seconds_since(start), 1.0);

  // A byte already there is taken at once, whatever the time-out.
  pty_.send("Z");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ser_getbyte(port, &b, 5000), 1);
  EXPECT_EQ(b, 'Z');
  EXPECT_LT(seconds_since(start), 2.5);
}

TEST_F(SerialPortTest, FarEndGoneFailsReads) {
  void* port = open(pty_.path());
  pty_.close_master();
  uint8_t b = 0;
  EXPECT_EQ(ser_getbyte(port, &b, 100), kLineFailed);
  EXPECT_EQ(ser_close(ports_, port), 0);
}

TEST_F(SerialPortTest, SameNameIsSharedAndClosedOnce) {
  void* first = open(pty_.path(), 9600, 1);
  void* second = open(pty_.path(), 115200, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ports_.count, 1);
  // The second rate was not applied.
  const termios t = pty_.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

  EXPECT_EQ(ser_close(ports_, first), 0);
  EXPECT_EQ(ports_.count, 0);
  EXPECT_EQ(ser_close(ports_, second), 0);  // already closed: nothing happens
}

TEST_F(SerialPortTest, ClosingTheMiddlePortKeepsTheOrder) {
  PtyPair b, c;
  void* p1 = open(pty_.path());
  void* p2 = open(b.path());
  void* p3 = open(c.path());
  ASSERT_EQ(ports_.count, 3);
  ser_close(ports_, p2);
  ASSERT_EQ(ports_.count, 2);
  EXPECT_EQ(ports_.ports[0], p1);
  EXPECT_EQ(ports_.ports[1], p3);
  EXPECT_EQ(ports_.ports[2], nullptr);
  // The third port still works after moving down.
  ASSERT_EQ(ser_putbyte(p3, 'x'), 0);
  EXPECT_EQ(c.receive(), "x");
}

TEST_F(SerialPortTest, SeventeenthPortIsRefused) {
  std::vector<std::unique_ptr<PtyPair>> ptys;
  for (std::size_t i = 0; i < kMaxOpenPorts; ++i) {
    ptys.push_back(std::make_unique<PtyPair>());
    ASSERT_TRUE(ptys.back()->ok());
    open(ptys.back()->path());
  }
  ASSERT_EQ(ports_.count, kMaxOpenPorts);
  void* port = reinterpret_cast<void*>(1);
  int16_t fresh = 1;
  expect_refused(ser_open(ports_, pty_.path().c_str(), 9600, &port, &fresh), QV_ERR_COMM, kErrSerialPortOpen,
                 pty_.path() + " (16 ports are open already)");
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(fresh, 0);
  // An open one is still shared, full table or not.
  open(ptys[3]->path(), 9600, 0);
  // After a close there is room again.
  ser_close(ports_, ports_.ports[0]);
  EXPECT_NE(open(pty_.path()), nullptr);
}

TEST_F(SerialPortTest, OverlongNameIsRefusedNotCut) {
  // A link whose path is 127 characters long: cut to 127, a 128-character name
  // would open it.
  std::string link = dir_.str() + "/";
  link += std::string(127 - link.size(), 'p');
  ASSERT_EQ(link.size(), 127u);
  std::filesystem::create_symlink(pty_.path(), link);
  EXPECT_NE(open(link), nullptr);  // 127 characters: fits
  ser_close(ports_, ports_.ports[0]);

  const std::string longer = link + "q";
  void* port = nullptr;
  int16_t fresh = 0;
  expect_refused(ser_open(ports_, longer.c_str(), 9600, &port, &fresh), QV_ERR_COMM, kErrSerialPortOpen,
                 longer + " (the name is too long)");
  EXPECT_EQ(ports_.count, 0);
}

TEST_F(SerialPortTest, WhatCannotBeOpenedIsRefusedNamingTheDeviceAndWhy) {
  const std::string plain = dir_.write("not-a-port", "data");
  struct Case {
    std::string name;
    std::string why;
  };
  const Case cases[] = {
      {"/dev/qv-no-such-port", "no such device"},
      {dir_.str() + "/no-dir/ttyS0", "no such device"},
      {plain, "not a serial port"},
      {"", "no such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    void* port = nullptr;
    int16_t fresh = 0;
    expect_refused(ser_open(ports_, c.name.c_str(), 9600, &port, &fresh), QV_ERR_COMM, kErrSerialPortOpen,
                   c.name + " (" + c.why + ")");
    EXPECT_EQ(ports_.count, 0);
  }
}

TEST_F(SerialPortTest, AHungUpPortIsOpenedAgainOnlyAfterTheHold) {
  // Closing hangs up: the next open of the same device waits until DTR has
  // been low for the hold (the far end sees the device unheld meanwhile).
  void* port = open(pty_.path());
  ser_close(ports_, port);
  g_events.clear();
  port = open(pty_.path());
  ASSERT_EQ(g_events.size(), 1u);
  const std::string prefix = "holding " + pty_.path() + " for ";
  ASSERT_EQ(g_events[0].rfind(prefix, 0), 0u) << g_events[0];
  const long held = std::stol(g_events[0].substr(prefix.size()));
  EXPECT_GT(held, 0);
  EXPECT_LE(held, static_cast<long>(kHangUpHoldMs));
  // The wait is spent once: a port opened after it, or another device, waits
  // for nothing.
  PtyPair other;
  ser_close(ports_, open(other.path()));
  g_events.clear();
  EXPECT_NE(open(pty_.path(), 9600, 0), nullptr);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(SerialPortTest, InputFromBeforeTheOpenIsDiscarded) {
  // What the far end said before the port was opened answers nothing asked
  // since (a modem's late "NO CARRIER" is not an answer to the next "ATZ").
  {
    const int fd = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    pty_.send("NO CARRIER\r\n");
    pty_.receive(100);
    void* port = open(pty_.path());
    ::close(fd);
    uint8_t b = 0;
    EXPECT_EQ(ser_getbyte(port, &b, 100), 0);
    pty_.send("OK");
    EXPECT_EQ(ser_getbyte(port, &b, 1000), 1);
    EXPECT_EQ(b, 'O');
  }
}

TEST_F(SerialPortTest, NoMemoryForThePortIsAResourceFailure) {
  plat_failalloc_after(library_.client().seams, 1);
  void* port = nullptr;
  int16_t fresh = 0;
  expect_refused(ser_open(ports_, pty_.path().c_str(), 9600, &port, &fresh), QV_ERR_RESOURCE, kErrSerialPortMemory);
  EXPECT_EQ(ports_.count, 0);
  // The device was not left held.
  EXPECT_NE(open(pty_.path()), nullptr);
}

TEST_F(SerialPortTest, SecondOpenOfAHeldDeviceByAnotherHolderFails) {
  void* port = open(pty_.path());
  ASSERT_NE(port, nullptr);
  // The device is held exclusively: a second holder (here, a plain open of
  // the device) is refused unless the process may override it.
  const int fd = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "running with the privilege to override exclusive use";
  }
  EXPECT_EQ(errno, EBUSY);
}

}  // namespace
