#include "convert/wav_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kadex {
namespace {

uint32_t Get32(const WavHeader& h, size_t at) {
  return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 | uint32_t{h[at + 3]} << 24;
}
uint16_t Get16(const WavHeader& h, size_t at) { return static_cast<uint16_t>(h[at] | h[at + 1] << 8); }

TEST(WavHeader, FixedPartsAndProvisionalSizes) {
  const WavHeader h = MakeWavHeader(2, 16, 44100);
  EXPECT_EQ(0, std::memcmp(h.data(), "RIFF", 4));
  EXPECT_EQ(Get32(h, 4), 36u);
  EXPECT_EQ(0, std::memcmp(h.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(Get32(h, 16), 16u);
  EXPECT_EQ(0, std::memcmp(h.data() + 36, "data", 4));
  EXPECT_EQ(Get32(h, 40), 0u);
}

TEST(WavHeader, FormatFields) {
  const struct {
    int32_t channels, bits, rate;
    uint16_t tag, channels16;
    uint32_t byte_rate;
    uint16_t align, bits16;
  } cases[] = {
      {2, 16, 44100, 1, 2, 176400, 4, 16},
      {2, 24, 48000, 1, 2, 288000, 6, 24},
      {1, 12, 8000, 1, 1, 8000, 1, 12},  // 12 / 8 truncates to 1
      {1, 4, 8000, 1, 1, 0, 0, 4},
      {2, 0, 44100, 3, 2, 0, 0, 0},  // no depth: floating point, nothing aligned
      {2, -32, 44100, 3, 2, 352800, 8, 32},
      {1, -64, 96000, 3, 1, 768000, 8, 64},
      {65536, 16, 44100, 1, 0, 0, 0, 16},  // the low 16 bits of the channels
      {65537, 16, 44100, 1, 1, 88200, 2, 16},
      // 65535 x 65535 wraps negative as a 32-bit signed product:
      // -131071 / 8 = -16383, whose low 16 bits are 0xC001.
      {65535, 65535, 1, 1, 65535, 0xC001, 0xC001, 65535},
      {2, 16, -1, 1, 2, 0xFFFFFFFCu, 4, 16},  // the rate as its 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "ch " << c.bits << "bit " << c.rate << "hz");
    const WavHeader h = MakeWavHeader(c.channels, c.bits, c.rate);
    EXPECT_EQ(Get16(h, 20), c.tag);
    EXPECT_EQ(Get16(h, 22), c.channels16);
    EXPECT_EQ(Get32(h, 24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(Get32(h, 28), c.byte_rate);
    EXPECT_EQ(Get16(h, 32), c.align);
    EXPECT_EQ(Get16(h, 34), c.bits16);
  }
}

TEST(WavHeader, FinalSizes) {
  const struct {
    uint64_t data;
    uint32_t riff, size;
  } cases[] = {
      {0, 36, 0},
      {7, 43, 7},  // odd: no pad byte counted
      {0xFFFFFFFFull - 36, 0xFFFFFFFF, 0xFFFFFFFF - 36},  // the largest that fits whole
      {0xFFFFFFFFull - 35, 0xFFFFFFFF, 0xFFFFFFFF - 35},  // RIFF size saturates first
      {0xFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFF},
      {0x100000000ull, 0xFFFFFFFF, 0xFFFFFFFF},  // never wraps to a small size
      {0x1000000010ull, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    WavHeader h = MakeWavHeader(2, 16, 44100);
    const WavHeader before = h;
    SetWavSizes(&h, c.data);
    EXPECT_EQ(Get32(h, 4), c.riff) << c.data;
    EXPECT_EQ(Get32(h, 40), c.size) << c.data;
    EXPECT_EQ(0, std::memcmp(h.data() + 8, before.data() + 8, 32)) << "only the sizes change";
  }
}

TEST(WavHeader, StreamSizesSayReadToTheEnd) {
  WavHeader h = MakeWavHeader(2, 16, 44100);
  const WavHeader before = h;
  SetStreamSizes(&h);
  EXPECT_EQ(Get32(h, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(h, 40), 0xFFFFFFFFu);
  EXPECT_EQ(0, std::memcmp(h.data() + 8, before.data() + 8, 32)) << "only the sizes change";
}

TEST(WavHeader, TellsAWavStartFromOtherBytes) {
  const struct {
    std::string bytes;
    bool wav;
  } cases[] = {
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), true},
      {std::string("RF64\xff\xff\xff\xffWAVEds64", 16), true},
      {std::string("BW64\xff\xff\xff\xffWAVE", 12), true},
      {std::string("RIFF\0\0\0\0WAVE", 12), true},  // exactly the bytes that count
      {std::string("RIFF\0\0\0\0WAV", 11), false},  // one short
      {std::string("RIFF\x24\0\0\0AVI LIST", 16), false},
      {std::string("RIFX\x24\0\0\0WAVE", 12), false},
      {std::string("riff\x24\0\0\0wave", 12), false},
      {"fLaC\0\0\0\x22\x12\0\x12\0", false},
      {"OggS\0\x02\0\0\0\0\0\0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWavStart(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.wav) << c.bytes;
  }
}

}  // namespace
}  // namespace kadex
