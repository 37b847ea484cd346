/*
 * Builds the 44 header bytes by storing each field at its wav_field offset, low byte first, so the
 * result doesn't depend on the host's byte order. MakeWavHeader fills in a whole header;
 * SetWavSizes and SetStreamSizes then overwrite just its two size fields. IsWavStart goes the
 * other way and recognizes the first 12 bytes of an existing file.
 */
#include "convert/wav_header.h"

#include <cstring>

namespace kadex {
namespace {

// The format fields run from offset 20 up to 36, which makes 16 bytes.
static_assert(wav_field::kDataId - wav_field::kFormatTag == kWavFormatChunkBytes);
static_assert(wav_field::kDataSize + 4 == kWavHeaderBytes);

void Put16(WavHeader* h, size_t at, uint16_t v) {
  (*h)[at] = static_cast<uint8_t>(v);
  (*h)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(WavHeader* h, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*h)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A size as the header holds it: kWavUnknownSize when it doesn't fit.
uint32_t Size32(uint64_t bytes) { return bytes > kWavUnknownSize ? kWavUnknownSize : static_cast<uint32_t>(bytes); }

// The array type takes four-character literals; their closing zero isn't copied.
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
  // Unsigned, so an odd rate wraps: 4 times a rate of -1 gives 0xFFFFFFFC.
  const uint32_t byte_rate = block_align * static_cast<uint32_t>(sample_rate);

  WavHeader h{};
  PutTag(&h, wav_field::kRiffId, "RIFF");
  Put32(&h, wav_field::kRiffSize, kWavRiffOverhead);
  PutTag(&h, wav_field::kWaveId, "WAVE");
  PutTag(&h, wav_field::kFormatId, "fmt ");
  Put32(&h, wav_field::kFormatSize, kWavFormatChunkBytes);
  // Tests the original value, since bits16 has lost the sign.
  Put16(&h, wav_field::kFormatTag, bits > 0 ? kWavFormatPcm : kWavFormatFloat);
  Put16(&h, wav_field::kChannels, channels16);
  Put32(&h, wav_field::kSampleRate, static_cast<uint32_t>(sample_rate));
  Put32(&h, wav_field::kByteRate, byte_rate);
  Put16(&h, wav_field::kBlockAlign, block_align);
  Put16(&h, wav_field::kBitsPerSample, bits16);
  PutTag(&h, wav_field::kDataId, "data");
  Put32(&h, wav_field::kDataSize, 0);
  return h;
}

void SetWavSizes(WavHeader* header, uint64_t data_bytes) {
  // Added in 64 bits, so a sum past 32 bits saturates in Size32 instead of wrapping.
  Put32(header, wav_field::kRiffSize, Size32(data_bytes + kWavRiffOverhead));
  Put32(header, wav_field::kDataSize, Size32(data_bytes));
}

void SetStreamSizes(WavHeader* header) {
  Put32(header, wav_field::kRiffSize, kWavUnknownSize);
  Put32(header, wav_field::kDataSize, kWavUnknownSize);
}

bool IsWavStart(const uint8_t* start, size_t length) {
  // Must come first: the comparisons below read up to byte 12.
  if (length < kWavStartBytes) return false;
  const bool riff = std::memcmp(start, "RIFF", 4) == 0 || std::memcmp(start, "RF64", 4) == 0 ||
                    std::memcmp(start, "BW64", 4) == 0;
  return riff && std::memcmp(start + wav_field::kWaveId, "WAVE", 4) == 0;
}

}  // namespace kadex
