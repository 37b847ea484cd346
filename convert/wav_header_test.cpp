/*
 * Checks the header functions against whole headers spelled out as bytes, and the WAV-start check
 * against short byte strings. Three tables of Known rows go through ExpectKnown, which builds each
 * header with MakeWavHeader, sets the sizes as the row asks and compares the two as hex text. The
 * tables hold ordinary formats, sizes around the 32-bit limit, and values that make no sensible
 * format. The expected bytes are literals and not computed from wav_field, so a wrong offset there
 * would show as well.
 */
#include "convert/wav_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace kadex {
namespace {

using namespace std::string_view_literals;

// How the sizes are set after MakeWavHeader.
enum class Sizes { kAsMade, kFinal, kStream };

// Each header written out byte for byte, field by field: "RIFF", the RIFF
// size, "WAVE", "fmt ", the format chunk's size, the format tag, channels,
// rate, byte rate, block alignment, bits per sample, "data", the data size.
struct Known {
  // Shown with a failure, to tell which row it came from.
  const char* what;
  // As a plugin reports them: bits above 0 mean integer samples, 0 or less floating point.
  int32_t channels, bits, rate;
  Sizes sizes;
  // 64 bits wide, because some rows go past 4 GiB.
  uint64_t data_bytes;  // for kFinal
  // The sv suffix takes the length from the literal, so the zero bytes inside count; a plain C
  // string would end at the first of them.
  std::string_view bytes;
};

// The literals are split field by field for the compiler's sake too: a hex escape takes in every
// hex digit that follows, so "\x00" joined to "data" would swallow the "da". In the one-second
// row, 44100 frames of 4 bytes are 176400 (0x2B110) bytes of data, and the RIFF size is 36 more,
// 0x2B134.
const Known kFormats[] = {
    {"16-bit stereo 44.1 kHz, as a stream starts", 2, 16, 44100, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\x00\x00\x00\x00"sv},
    {"16-bit stereo 44.1 kHz, one second", 2, 16, 44100, Sizes::kFinal, 176400,
     "RIFF" "\x34\xB1\x02\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\x10\xB1\x02\x00"sv},
    {"16-bit stereo 44.1 kHz, nothing decoded", 2, 16, 44100, Sizes::kFinal, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\x00\x00\x00\x00"sv},
    {"8-bit mono 8 kHz, an odd size: no pad byte counted", 1, 8, 8000, Sizes::kFinal, 1001,
     "RIFF" "\x0D\x04\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x01\x00" "\x40\x1F\x00\x00"
     "\x40\x1F\x00\x00" "\x01\x00" "\x08\x00" "data" "\xE9\x03\x00\x00"sv},
    {"24-bit stereo 48 kHz", 2, 24, 48000, Sizes::kFinal, 6000,
     "RIFF" "\x94\x17\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x80\xBB\x00\x00"
     "\x00\x65\x04\x00" "\x06\x00" "\x18\x00" "data" "\x70\x17\x00\x00"sv},
    {"32-bit float stereo 44.1 kHz: the float format tag", 2, -32, 44100, Sizes::kFinal, 352800,
     "RIFF" "\x44\x62\x05\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x03\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x20\x62\x05\x00" "\x08\x00" "\x20\x00" "data" "\x20\x62\x05\x00"sv},
    {"64-bit float mono 96 kHz", 1, -64, 96000, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x03\x00" "\x01\x00" "\x00\x77\x01\x00"
     "\x00\xB8\x0B\x00" "\x08\x00" "\x40\x00" "data" "\x00\x00\x00\x00"sv},
    {"Bits 0: floating point, nothing aligned", 2, 0, 44100, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x03\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x00\x00\x00\x00" "\x00\x00" "\x00\x00" "data" "\x00\x00\x00\x00"sv},
    {"a stream whose header is never rewritten: read to the end", 2, 16, 44100, Sizes::kStream, 0,
     "RIFF" "\xFF\xFF\xFF\xFF" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\xFF\xFF\xFF\xFF"sv},
};

// At the 4 GiB edge: a size that doesn't fit 32 bits is 0xFFFFFFFF.
const Known kSizesAt4GiB[] = {
    {"the largest data that fits both sizes whole", 2, 16, 44100, Sizes::kFinal, 0xFFFFFFFFull - 36,
     "RIFF" "\xFF\xFF\xFF\xFF" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\xDB\xFF\xFF\xFF"sv},
    {"a byte more: the RIFF size saturates first", 2, 16, 44100, Sizes::kFinal, 0xFFFFFFFFull - 35,
     "RIFF" "\xFF\xFF\xFF\xFF" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\xDC\xFF\xFF\xFF"sv},
    {"0xFFFFFFFF bytes of data", 2, 16, 44100, Sizes::kFinal, 0xFFFFFFFFull,
     "RIFF" "\xFF\xFF\xFF\xFF" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\xFF\xFF\xFF\xFF"sv},
    {"4 GiB of data: never wraps to a small size", 2, 16, 44100, Sizes::kFinal, 0x100000000ull,
     "RIFF" "\xFF\xFF\xFF\xFF" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\xFF\xFF\xFF\xFF"sv},
    {"64 GiB and 16 bytes, whose low 32 bits are small", 2, 16, 44100, Sizes::kFinal, 0x1000000010ull,
     "RIFF" "\xFF\xFF\xFF\xFF" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x10\xB1\x02\x00" "\x04\x00" "\x10\x00" "data" "\xFF\xFF\xFF\xFF"sv},
};

// What a plugin may report that is no sensible format, taken as it comes.
const Known kOddFormats[] = {
    {"12-bit mono: 12 / 8 truncates to 1", 1, 12, 8000, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x01\x00" "\x40\x1F\x00\x00"
     "\x40\x1F\x00\x00" "\x01\x00" "\x0C\x00" "data" "\x00\x00\x00\x00"sv},
    {"4-bit mono: nothing aligned", 1, 4, 8000, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x01\x00" "\x40\x1F\x00\x00"
     "\x00\x00\x00\x00" "\x00\x00" "\x04\x00" "data" "\x00\x00\x00\x00"sv},
    {"65536 channels: their low 16 bits", 65536, 16, 44100, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x00\x00" "\x44\xAC\x00\x00"
     "\x00\x00\x00\x00" "\x00\x00" "\x10\x00" "data" "\x00\x00\x00\x00"sv},
    {"65537 channels", 65537, 16, 44100, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x01\x00" "\x44\xAC\x00\x00"
     "\x88\x58\x01\x00" "\x02\x00" "\x10\x00" "data" "\x00\x00\x00\x00"sv},
    // 65535 x 65535 wraps negative as a 32-bit signed product:
    // -131071 / 8 = -16383, whose low 16 bits are 0xC001.
    {"65535 channels of 65535 bits", 65535, 65535, 1, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\xFF\xFF" "\x01\x00\x00\x00"
     "\x01\xC0\x00\x00" "\x01\xC0" "\xFF\xFF" "data" "\x00\x00\x00\x00"sv},
    {"a rate of -1: its 32 bits", 2, 16, -1, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x01\x00" "\x02\x00" "\xFF\xFF\xFF\xFF"
     "\xFC\xFF\xFF\xFF" "\x04\x00" "\x10\x00" "data" "\x00\x00\x00\x00"sv},
    {"the most negative Bits: float, a magnitude of 2^31", 2, INT32_MIN, 44100, Sizes::kAsMade, 0,
     "RIFF" "\x24\x00\x00\x00" "WAVE" "fmt " "\x10\x00\x00\x00" "\x03\x00" "\x02\x00" "\x44\xAC\x00\x00"
     "\x00\x00\x00\x00" "\x00\x00" "\x00\x00" "data" "\x00\x00\x00\x00"sv},
};

// Two digits a byte with a space after every fourth, so that a mismatch can be traced to its
// field: a header that starts with "RIFF" and size 36 gives "52494646 24000000". There is no space
// after the last group.
std::string Hex(const uint8_t* bytes, size_t length) {
  std::string out;
  // Two digits and the closing zero that snprintf writes.
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
    if (i % 4 == 3 && i + 1 < length) out += ' ';
  }
  return out;
}

// Takes the table by reference to an array, so its length is deduced and a new row needs no count
// changed.
template <size_t N>
void ExpectKnown(const Known (&cases)[N]) {
  for (const Known& c : cases) {
    SCOPED_TRACE(c.what);
    // Catches a row with a byte missing or too many before its contents are compared. A failure
    // here returns from this function, so the table's remaining rows are not run.
    ASSERT_EQ(c.bytes.size(), WavHeader().size()) << "a known header is written out whole";
    WavHeader h = MakeWavHeader(c.channels, c.bits, c.rate);
    // A kAsMade row matches neither condition and keeps the sizes MakeWavHeader put in, 36 and 0.
    if (c.sizes == Sizes::kFinal) SetWavSizes(&h, c.data_bytes);
    if (c.sizes == Sizes::kStream) SetStreamSizes(&h);
    EXPECT_EQ(Hex(h.data(), h.size()), Hex(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
  }
}

// In the 32-bit float row, bits of -32 give format tag 3 and a magnitude of 32, so a stereo frame
// takes 8 bytes and a second 352800.
TEST(WavHeader, KnownFormats) { ExpectKnown(kFormats); }
// With 0xFFFFFFFF - 36 bytes of data the RIFF size is exactly 0xFFFFFFFF and the data size
// 0xFFFFFFDB. One byte more leaves the RIFF size where it is, while the data size still goes up to
// 0xFFFFFFDC.
TEST(WavHeader, KnownSizesAt4GiB) { ExpectKnown(kSizesAt4GiB); }
// 65537 channels keep their low 16 bits, 1, so a frame takes 2 bytes and the byte rate is 88200
// (0x15888). INT32_MIN has the magnitude 0x80000000, whose low 16 bits are 0, so the bits, the
// alignment and the byte rate all come out 0.
TEST(WavHeader, KnownOddFormats) { ExpectKnown(kOddFormats); }

// The size between the two tags plays no part: accepted rows carry 36, 0 and 0xFFFFFFFF there.
// Both tags must match, in upper case: "RIFF" with "AVI " fails on the second and "RIFX" on the
// first.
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
    // For the empty string the length is 0, and the answer has to be false without a byte being
    // read.
    EXPECT_EQ(IsWavStart(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.wav) << c.bytes;
  }
}

}  // namespace
}  // namespace kadex
