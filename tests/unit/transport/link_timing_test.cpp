// The link's round-trip estimate and resend time, and the frame size chosen
// for a loss rate: made-up times and rates in, the timer and the size out.
#include <gtest/gtest.h>

#include <vector>

#include "transport/link_engine.h"
#include "transport/link_timing.h"

namespace {

constexpr uint32_t kFloor = 48;
constexpr uint32_t kCeiling = 1088;

TEST(LinkRoundTrip, BeforeAnyMeasurementTheCeilingHolds) {
  LinkRoundTrip rtt;
  EXPECT_FALSE(rtt.measured());
  EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), kCeiling);
  rtt.backed_off();
  EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), kCeiling);  // never above it
}

// The smoothing of TCP's retransmission timer: the first sample R gives R and
// R/2; each next one moves the time by an eighth of the difference and the
// variation by a quarter of its change; the timeout is the time plus four
// variations (at least 10 ms above it), held between floor and ceiling.
TEST(LinkRoundTrip, SmoothsTheSamplesAndHoldsTheTimeoutBetweenItsBounds) {
  struct Case {
    const char* what;
    std::vector<uint32_t> samples;
    uint32_t smoothed, variation, timeout;
  };
  const Case cases[] = {
      {"one sample", {100}, 100, 50, 300},
      {"steady", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 100, 1, 110},
      {"one slow answer", {100, 180}, 110, 57, 340},
      {"a fast line meets the floor", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 5, 0, kFloor},
      {"a slow line meets the ceiling", {2000}, 2000, 1000, kCeiling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkRoundTrip rtt;
    for (uint32_t s : c.samples) rtt.sample(s);
    EXPECT_TRUE(rtt.measured());
    EXPECT_EQ(rtt.smoothed_ms(), c.smoothed);
    EXPECT_EQ(rtt.variation_ms(), c.variation);
    EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), c.timeout);
  }
}

TEST(LinkRoundTrip, EachResendDoublesTheTimeUntilTheLineAnswers) {
  LinkRoundTrip rtt;
  rtt.sample(100);
  const uint32_t base = rtt.timeout_ms(kFloor, kCeiling);
  EXPECT_EQ(base, 300u);
  rtt.backed_off();
  EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), 600u);
  rtt.backed_off();
  EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), kCeiling);
  for (int i = 0; i < 40; ++i) rtt.backed_off();  // no overflow however many
  EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), kCeiling);
  EXPECT_EQ(rtt.base_timeout_ms(kFloor, kCeiling), base);
  rtt.answered();
  EXPECT_EQ(rtt.timeout_ms(kFloor, kCeiling), base);
  // A new sample ends the doubling too.
  rtt.backed_off();
  rtt.sample(100);
  EXPECT_LT(rtt.timeout_ms(kFloor, kCeiling), 2 * base);
}

// The frame payload with the least line time per delivered byte: 230 on a
// clean line and at rare losses, smaller as losses grow, never below the
// least; bytes that take one line byte each (text) afford larger frames
// than random bytes (1.64 line bytes each with their escapes and markers).
TEST(LinkFrameSize, TheLeastLineTimePerDeliveredByte) {
  struct Case {
    double p, x;
    uint16_t payload;
  };
  const Case cases[] = {
      {0, 1.64, 230},     {1e-5, 1.64, 230}, {1e-4, 1.64, 230}, {3e-4, 1.64, 230}, {1e-3, 1.64, 144},
      {2e-3, 1.64, 96},   {3e-3, 1.64, 80},  {1e-2, 1.64, 32},  {0.5, 1.64, 32},   {1e-3, 1.0, 230},
      {3e-3, 1.0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p " << c.p << ", " << c.x << " line bytes a byte");
    EXPECT_EQ(lnk_best_payload(c.p, c.x, kLinkLeastFramePayload, 230), c.payload);
  }
}

// The loss rate follows the line: losses among the bytes carried, the older
// ones fading, and a clean stretch brings the frames back to 230.
TEST(LinkFrameSize, TheLossRateFollowsTheLine) {
  LinkLossMeter meter;
  EXPECT_EQ(meter.best_payload(kLinkLeastFramePayload, 230), 230);
  for (int i = 0; i < 200; ++i) {
    meter.carried(1000);
    meter.lost();
  }
  EXPECT_NEAR(meter.loss_rate(), 1e-3, 1e-4);
  EXPECT_EQ(meter.best_payload(kLinkLeastFramePayload, 230), 144);
  for (int i = 0; i < 200; ++i) meter.carried(1000);
  EXPECT_LT(meter.loss_rate(), 1e-5);
  EXPECT_EQ(meter.best_payload(kLinkLeastFramePayload, 230), 230);
  // The data's own expansion: text takes a line byte a byte.
  for (int i = 0; i < 100; ++i) meter.payload_sent(200, 200);
  EXPECT_NEAR(meter.bytes_per_payload_byte(), 1.0, 0.01);
}

}  // namespace
