#include "convert/wav_header.h"

#include <cstring>

namespace kadex {
namespace {

constexpr uint32_t kFormatChunkBytes = 16;
// "WAVE" (4) + "fmt " and its size (8) + the format chunk (16) + "data" and
// its size (8): what the RIFF size counts besides the samples.
constexpr uint32_t kRiffOverhead = 4 + 8 + kFormatChunkBytes + 8;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatIeeeFloat = 3;

void Put16(WavHeader* h, size_t at, uint16_t v) {
  (*h)[at] = static_cast<uint8_t>(v);
  (*h)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(WavHeader* h, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*h)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutTag(WavHeader* h, size_t at, const char (&tag)[5]) { std::memcpy(h->data() + at, tag, 4); }

}  // namespace

WavHeader MakeWavHeader(int32_t channels, int32_t bits, int32_t sample_rate) {
  // Magnitude through unsigned arithmetic: defined for every int32.
  const uint32_t magnitude = bits < 0 ? 0u - static_cast<uint32_t>(bits) : static_cast<uint32_t>(bits);
  const uint16_t bits16 = static_cast<uint16_t>(magnitude);
  const uint16_t channels16 = static_cast<uint16_t>(channels);
  // Bits times channels as a 32-bit signed product (65535 x 65535 wraps
  // negative), divided by 8 with truncation toward zero, low 16 bits kept.
  const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(bits16) * channels16);
  const uint16_t block_align = static_cast<uint16_t>(product / 8);
  const uint32_t byte_rate = block_align * static_cast<uint32_t>(sample_rate);

  WavHeader h{};
  PutTag(&h, 0, "RIFF");
  Put32(&h, 4, kRiffOverhead);
  PutTag(&h, 8, "WAVE");
  PutTag(&h, 12, "fmt ");
  Put32(&h, 16, kFormatChunkBytes);
  Put16(&h, 20, bits > 0 ? kFormatPcm : kFormatIeeeFloat);
  Put16(&h, 22, channels16);
  Put32(&h, 24, static_cast<uint32_t>(sample_rate));
  Put32(&h, 28, byte_rate);
  Put16(&h, 32, block_align);
  Put16(&h, 34, bits16);
  PutTag(&h, 36, "data");
  Put32(&h, 40, 0);
  return h;
}

void SetWavSizes(WavHeader* header, uint64_t data_bytes) {
  constexpr uint64_t kMax = 0xFFFFFFFF;
  const uint64_t riff = data_bytes + kRiffOverhead;
  Put32(header, 4, static_cast<uint32_t>(riff > kMax ? kMax : riff));
  Put32(header, 40, static_cast<uint32_t>(data_bytes > kMax ? kMax : data_bytes));
}

void SetStreamSizes(WavHeader* header) {
  Put32(header, 4, 0xFFFFFFFF);
  Put32(header, 40, 0xFFFFFFFF);
}

bool IsWavStart(const uint8_t* start, size_t length) {
  if (length < kWavStartBytes) return false;
  const bool riff = std::memcmp(start, "RIFF", 4) == 0 || std::memcmp(start, "RF64", 4) == 0 ||
                    std::memcmp(start, "BW64", 4) == 0;
  return riff && std::memcmp(start + 8, "WAVE", 4) == 0;
}

}  // namespace kadex
