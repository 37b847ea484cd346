#include "convert/aligned_output.h"

#include <gtest/gtest.h>

namespace kadex {
namespace {

TEST(BytesToSendNow, SendsUpToTheLastPageBoundaryReached) {
  const struct {
    uint64_t position;
    size_t held, length, now;
  } cases[] = {
      {44, 0, 65536, 65536 - 44},          // the first block after the header
      {65536, 44, 65536, 65536 - 44},      // and every block of that size after it
      {44, 0, 4052, 4052},                 // exactly to the boundary
      {44, 0, 4051, 4051},                 // short of it: all, nothing held
      {4044, 0, 100, 52},                  // a small block across a boundary
      {4096, 48, 100, 100},                // held bytes and a block short of the next
      {4096, 4095, 1, 1},                  // the one byte that completes the page
      {0, 0, 3 * 4096 + 5, 3 * 4096},      // several pages at once
      {4096, 100, 4096 * 2, 4096 * 2 - 100},
      {(uint64_t{1} << 32) + 44, 0, 8192, 8192 - 44},  // past 4 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << " " << c.held << " " << c.length);
    EXPECT_EQ(BytesToSendNow(c.position, c.held, c.length), c.now);
  }
}

}  // namespace
}  // namespace kadex
