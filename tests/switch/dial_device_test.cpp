// The switch's dial device alone: what it answers to each command, in each
// phase; and the serial mode's modem on its pseudo-terminal: when it takes the
// device being let go (DTR low) as a hang-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dial_device.h"
#include "serial_device.h"

namespace {

using qvs::DeviceConfig;
using qvs::DeviceKind;
using qvs::DialDevice;
using qvs::DialFault;
using Phase = DialDevice::Phase;

std::string say(DialDevice& d, const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += d.feed(static_cast<uint8_t>(c));
  return out;
}

DeviceConfig modem() {
  DeviceConfig c;
  c.numbers = {"5551", "5552"};
  return c;
}

TEST(DialDevice, HayesModemConnectsKnownNumbers) {
  DialDevice d(modem());
  EXPECT_EQ(say(d, "ATZ\r"), "\r\nOK\r\n");
  EXPECT_EQ(say(d, "AT&F E0 V1\r"), "\r\nOK\r\n");
  EXPECT_EQ(say(d, "\r\n"), "");
  EXPECT_EQ(say(d, "ATD9999\r"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(say(d, "atdt5552\r"), "\r\nCONNECT 9600\r\n$$\r\n");
  EXPECT_EQ(d.phase(), Phase::Online);
  // Online, the line is the switch's: the device says nothing.
  EXPECT_EQ(say(d, "ATZ\r"), "");
  EXPECT_EQ(d.heard(), (std::vector<std::string>{"ATZ", "AT&F E0 V1", "ATD9999", "atdt5552"}));
  d.hang_up();
  EXPECT_EQ(say(d, "ATZ\r"), "\r\nOK\r\n");
}

TEST(DialDevice, FaultsByNumberAndByAttempt) {
  DeviceConfig c = modem();
  c.number_faults["5551"] = DialFault::Busy;
  c.attempt_faults[2] = DialFault::NoDialTone;
  c.attempt_faults[3] = DialFault::Silence;
  c.attempt_faults[4] = DialFault::Error;
  DialDevice d(c);
  EXPECT_EQ(say(d, "ATD5551\r"), "\r\nBUSY\r\n");
  EXPECT_EQ(say(d, "ATD5552\r"), "\r\nNO DIAL TONE\r\n");  // the attempt's fault comes first
  EXPECT_EQ(say(d, "ATD5552\r"), "");
  EXPECT_EQ(say(d, "ATD5552\r"), "\r\nERROR\r\n");
  EXPECT_EQ(say(d, "ATD5551\r"), "\r\nBUSY\r\n");
  EXPECT_EQ(say(d, "ATD5552\r"), "\r\nCONNECT 9600\r\n$$\r\n");
  EXPECT_EQ(d.dial_attempts(), 6);
}

TEST(DialDevice, EchoAndInitError) {
  DeviceConfig c = modem();
  c.echo = true;
  c.init_error = true;
  DialDevice d(c);
  EXPECT_EQ(say(d, "ATZ\r"), "ATZ\r\r\nOK\r\n");
  EXPECT_EQ(say(d, "ATS0=0\r"), "ATS0=0\r\r\nERROR\r\n");
}

TEST(DialDevice, RadioPad) {
  DeviceConfig c;
  c.kind = DeviceKind::RadioPad;
  c.addresses = {"4711"};
  DialDevice d(c);
  EXPECT_EQ(say(d, "\r"), "\r\n*");
  EXPECT_EQ(say(d, "4712\r"), "\r\nCLR\r\n");
  EXPECT_EQ(say(d, "\r"), "\r\n*");
  EXPECT_EQ(say(d, "4711\r"), "\r\nCOM\r\n$$\r\n");
  EXPECT_EQ(d.phase(), Phase::Online);
}

TEST(DialDevice, X25PadWantsTheNuiBeforeACall) {
  DeviceConfig c = modem();
  c.kind = DeviceKind::X25Pad;
  c.nui = "NUI-42";
  c.addresses = {"4711"};
  DialDevice d(c);
  EXPECT_EQ(say(d, "ATD5551\r"), "\r\nCONNECT 9600\r\n$$\r\nNUI? ");
  EXPECT_EQ(d.phase(), Phase::Nui);
  EXPECT_EQ(say(d, "WRONG\r"), "\r\nNUI REJECTED\r\n\r\nNO CARRIER\r\n");
  EXPECT_EQ(d.phase(), Phase::Command);

  say(d, "ATD5551\r");
  EXPECT_EQ(say(d, "NUI-42\r"), "\r\n");
  EXPECT_EQ(say(d, "C4712\r"), "\r\nCLR\r\n");
  EXPECT_EQ(say(d, "C4711\r"), "\r\nCOM\r\n$$\r\n$$\r\n");
  EXPECT_EQ(d.phase(), Phase::Online);
}

// The library's side of the line, opened raw as a port is.
class Holder {
 public:
  explicit Holder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios t{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Holder() { let_go(); }
  bool ok() const { return fd_ >= 0; }
  void let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void say(const std::string& text) const { (void)!::write(fd_, text.data(), text.size()); }
  // What arrives within `ms` after the last byte.
  std::string hear(int ms = 300) const {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return out;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

TEST(SerialDevice, ADropShorterThanTheDetectTimeIsIgnored) {
  DeviceConfig c = modem();
  c.dtr_detect_ms = 2000;  // far longer than the blip below, however busy the machine
  qvs::SerialDevice dev(c);
  ASSERT_TRUE(dev.start());
  Holder line(dev.device_path());
  ASSERT_TRUE(line.ok());
  line.say("ATD5551\r");
  ASSERT_NE(line.hear().find("$$"), std::string::npos);
  ASSERT_TRUE(dev.wait_until([](const qvs::SerialDevice& d) { return d.calls() == 1; }, 5000));
  // Let go and take it again at once, as the library once did: the modem
  // stays online and what follows belongs to the line.
  line.let_go();
  Holder again(dev.device_path());
  ASSERT_TRUE(again.ok());
  again.say("ATZ\r");
  ASSERT_TRUE(dev.wait_until([](const qvs::SerialDevice& d) { return d.online_bytes().find("ATZ") != std::string::npos; }, 5000));
  EXPECT_EQ(dev.hang_ups(), 0);
  EXPECT_EQ(again.hear(), "");
}

TEST(SerialDevice, ALongDropHangsUpAndTheModemIgnoresCommandsUntilOnHook) {
  DeviceConfig c = modem();
  c.dtr_detect_ms = 50;
  c.on_hook_ms = 60000;  // still going on-hook throughout the test
  qvs::SerialDevice dev(c);
  ASSERT_TRUE(dev.start());
  {
    Holder line(dev.device_path());
    line.say("ATD5551\r");
    ASSERT_NE(line.hear().find("$$"), std::string::npos);
  }
  ASSERT_TRUE(dev.wait_until([](const qvs::SerialDevice& d) { return d.hang_ups() == 1; }, 5000));
  Holder line(dev.device_path());
  line.say("ATZ\r");
  EXPECT_EQ(line.hear(), "");
  EXPECT_EQ(dev.heard(), (std::vector<std::string>{"ATD5551"}));
}

TEST(SerialDevice, AfterGoingOnHookTheModemAnswersAgain) {
  DeviceConfig c = modem();
  c.dtr_detect_ms = 50;
  c.on_hook_ms = 100;
  qvs::SerialDevice dev(c);
  ASSERT_TRUE(dev.start());
  {
    Holder line(dev.device_path());
    line.say("ATD5551\r");
    ASSERT_NE(line.hear().find("$$"), std::string::npos);
  }
  ASSERT_TRUE(dev.wait_until([](const qvs::SerialDevice& d) { return d.hang_ups() == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the on-hook time
  Holder line(dev.device_path());
  line.say("ATZ\r");
  EXPECT_NE(line.hear().find("OK"), std::string::npos);
  EXPECT_EQ(dev.calls(), 1);
}

}  // namespace
