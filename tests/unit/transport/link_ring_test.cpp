// The link's byte rings: wrapping, filling, going back and skipping.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "transport/link_ring.h"

namespace {

// Checks the link's byte ring through put, get, unget and skip, with 4096 bytes of storage as the
// counts show. Each test builds a fresh ring on the heap, moves bytes in and out through vectors,
// and checks the returned counts, the get index and the held count. It also checks that bytes come
// back in order across the end of storage.
TEST(LinkRing, StoresWhatFitsAndWrapsAround) {
  auto ring = std::make_unique<LinkRing>();
  std::vector<uint8_t> in(3000);
  std::iota(in.begin(), in.end(), 0);
  EXPECT_EQ(ring_put(*ring, in), 3000u);
  std::vector<uint8_t> out(2500);
  EXPECT_EQ(ring_get(*ring, out), 2500u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  // 500 held; 3596 free, across the end of storage.
  EXPECT_EQ(ring_put(*ring, in), 3000u);
  // 3500 are now held, so only 596 of the 3000 fit; put returns the count stored rather than
  // failing.
  EXPECT_EQ(ring_put(*ring, in), 596u);
  EXPECT_EQ(ring->count, 4096u);
  EXPECT_EQ(ring_put(*ring, in), 0u);
  out.assign(4096, 0);
  EXPECT_EQ(ring_get(*ring, out), 4096u);
  // Order out: the 500 left from the first put, then the whole second put, then the first 596
  // bytes of the third.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 500, in.begin() + 2500));
  EXPECT_TRUE(std::equal(out.begin() + 500, out.begin() + 3500, in.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 3500, out.end(), in.begin()));
  EXPECT_EQ(ring_get(*ring, out), 0u);
}

TEST(LinkRing, UngetTakesTheSameBytesAgainAcrossTheStart) {
  auto ring = std::make_unique<LinkRing>();
  std::vector<uint8_t> in(4000, 1);
  std::vector<uint8_t> out(4000);
  ring_put(*ring, in);
  ring_get(*ring, out);  // get at 4000
  std::vector<uint8_t> seq(200);
  std::iota(seq.begin(), seq.end(), 0);
  ring_put(*ring, seq);  // 96 at the end, 104 from 0
  std::vector<uint8_t> taken(150);
  EXPECT_EQ(ring_get(*ring, taken), 150u);
  // Getting 150 from 4000 wraps: 96 to the end, then 54 from 0.
  EXPECT_EQ(ring->get, 54u);
  ring_unget(*ring, 150);
  EXPECT_EQ(ring->get, 4000u);
  EXPECT_EQ(ring->count, 200u);
  std::vector<uint8_t> again(200);
  EXPECT_EQ(ring_get(*ring, again), 200u);
  EXPECT_EQ(again, seq);
  // Never further back than the free space: storage in use is not taken twice.
  ring_put(*ring, in);
  // Only 96 bytes are free after the 4000 put, so unget moves back 96 and the count stops at 4096.
  ring_unget(*ring, 4096);
  EXPECT_EQ(ring->count, 4096u);
}

TEST(LinkRing, SkipDropsHeldBytesOnly) {
  auto ring = std::make_unique<LinkRing>();
  std::vector<uint8_t> seq(10);
  std::iota(seq.begin(), seq.end(), 0);
  ring_put(*ring, seq);
  EXPECT_EQ(ring_skip(*ring, 4), 4u);
  // Only 6 bytes remain after skipping 4, so the skip of 100 returns 6.
  EXPECT_EQ(ring_skip(*ring, 100), 6u);
  EXPECT_EQ(ring->count, 0u);
  EXPECT_EQ(ring->get, ring->put);
}

}  // namespace
