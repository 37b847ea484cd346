// The 44-byte RIFF/WAVE header: a 16-byte format chunk, then the data chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kadex {

using WavHeader = std::array<uint8_t, 44>;

// The header for samples of this format, with the provisional sizes a
// stream starts with (RIFF size 36, data size 0). `bits` is as the plugin
// reported it: positive for integer PCM, 0 or negative for floating point.
WavHeader MakeWavHeader(int32_t channels, int32_t bits, int32_t sample_rate);

// Puts the final sizes for `data_bytes` of samples into `header`. A size
// that does not fit 32 bits is written as 0xFFFFFFFF, which readers take as
// "to the end of the file".
void SetWavSizes(WavHeader* header, uint64_t data_bytes);

// Puts the sizes of a stream whose end is not known when the header goes
// out, and whose header is never rewritten: 0xFFFFFFFF for both, which
// readers take as "read to the end".
void SetStreamSizes(WavHeader* header);

// The bytes a WAV file starts with, and whether `start` (the first bytes of
// a file, `length` of them) is such a start: "RIFF", "RF64" or "BW64", a
// size, then "WAVE".
inline constexpr size_t kWavStartBytes = 12;
bool IsWavStart(const uint8_t* start, size_t length);

}  // namespace kadex
