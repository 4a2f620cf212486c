// The switch's dial device alone: what it answers to each command, in each phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dial_device.h"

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

}  // namespace
