// The 44-byte RIFF/WAVE header: a 16-byte format chunk, then the data chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kadex {

// Where each field of the header lies. Every number is little-endian; the
// sizes and rates take 4 bytes, the other numbers 2.
namespace wav_field {
inline constexpr size_t kRiffId = 0;           // "RIFF"
inline constexpr size_t kRiffSize = 4;         // the bytes after this field
inline constexpr size_t kWaveId = 8;           // "WAVE"
inline constexpr size_t kFormatId = 12;        // "fmt "
inline constexpr size_t kFormatSize = 16;      // kWavFormatChunkBytes
inline constexpr size_t kFormatTag = 20;       // kWavFormatPcm or kWavFormatFloat
inline constexpr size_t kChannels = 22;
inline constexpr size_t kSampleRate = 24;
inline constexpr size_t kByteRate = 28;        // bytes per second
inline constexpr size_t kBlockAlign = 32;      // bytes per frame
inline constexpr size_t kBitsPerSample = 34;
inline constexpr size_t kDataId = 36;          // "data"
inline constexpr size_t kDataSize = 40;        // the bytes of samples that follow
}  // namespace wav_field

inline constexpr size_t kWavHeaderBytes = 44;
inline constexpr uint32_t kWavFormatChunkBytes = 16;
// What the RIFF size counts besides the samples: the header after that
// field (36 bytes).
inline constexpr uint32_t kWavRiffOverhead = kWavHeaderBytes - wav_field::kWaveId;
inline constexpr uint16_t kWavFormatPcm = 1;
inline constexpr uint16_t kWavFormatFloat = 3;  // IEEE floating point
// Both sizes of a stream whose header is never rewritten, and any size that
// does not fit 32 bits: readers take it as "read to the end".
inline constexpr uint32_t kWavUnknownSize = 0xFFFFFFFF;

using WavHeader = std::array<uint8_t, kWavHeaderBytes>;

// The header for samples of this format, with the provisional sizes a
// stream starts with (RIFF size 36, data size 0). `bits` is as the plugin
// reported it: positive for integer PCM, 0 or negative for floating point.
WavHeader MakeWavHeader(int32_t channels, int32_t bits, int32_t sample_rate);

// Puts the final sizes for `data_bytes` of samples into `header`. A size
// that does not fit 32 bits is written as kWavUnknownSize.
void SetWavSizes(WavHeader* header, uint64_t data_bytes);

// Puts the sizes of a stream whose end is not known when the header goes
// out, and whose header is never rewritten: kWavUnknownSize for both.
void SetStreamSizes(WavHeader* header);

// The bytes a WAV file starts with, and whether `start` (the first bytes of
// a file, `length` of them) is such a start: "RIFF", "RF64" or "BW64", a
// size, then "WAVE".
inline constexpr size_t kWavStartBytes = wav_field::kWaveId + 4;
bool IsWavStart(const uint8_t* start, size_t length);

}  // namespace kadex
