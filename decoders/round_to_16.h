// Floating-point samples (full scale 1.0) rounded to 16 bits without
// dither, one channel at a time, eight samples at once where SSE2 is there
// and one by one otherwise, each path giving the other's result. Three
// rules, which differ only outside the 16-bit range:
//   - kClipFirst: NaN to 0, the value scaled by 2^15 and clipped to the
//     16-bit range, then rounded to nearest (ties to even): the conversion
//     FFmpeg's own tools make (30-ffmpeg);
//   - kClipNanHigh: the same, but NaN clipped to 32767, as a clip written
//     `x < 32767 ? x : 32767` lets it through: opusfile's conversion
//     without dither (07-ogg's Opus);
//   - kRoundFirst: scaled by 2^15 and rounded to nearest (ties to even) to
//     a 32-bit integer, then clipped; a value the 32-bit integer can't hold,
//     and NaN, become its indefinite value, the least integer, and so
//     -32768: ov_read's conversion in libvorbisfile, as x86 computes it
//     (07-ogg's Vorbis).
// Header only, and nothing of the C++ runtime library (30-ffmpeg is linked
// without it).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kadex_round {

enum class Rule { kClipFirst, kClipNanHigh, kRoundFirst };

inline void Store16(unsigned char* out, int16_t v) {
  const uint16_t u = static_cast<uint16_t>(v);
  out[0] = static_cast<unsigned char>(u);
  out[1] = static_cast<unsigned char>(u >> 8);
}

template <Rule rule>
int16_t RoundTo16(float v) {
  float scaled = v * 32768.0f;
  if (rule != Rule::kRoundFirst) {
    if (rule == Rule::kClipFirst && std::isnan(v)) return 0;
    scaled = scaled < 32767.0f ? scaled : 32767.0f;  // NaN fails the test: 32767
    scaled = scaled > -32768.0f ? scaled : -32768.0f;
  } else if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) {
    return -32768;  // NaN too
  }
#if defined(__SSE2__)
  const int32_t rounded = _mm_cvtss_si32(_mm_set_ss(scaled));
#else
  const int32_t rounded = static_cast<int32_t>(std::lrint(scaled));
#endif
  return static_cast<int16_t>(rounded > 32767 ? 32767 : rounded < -32768 ? -32768 : rounded);
}

#if defined(__SSE2__)
// RoundTo16 on eight samples at once, step for step: the same exact
// scaling by 2^15, the rounding of the current mode (to nearest, ties to
// even) that cvtss2si makes too, whose indefinite value for what doesn't
// fit is the least integer; the packing saturates to the 16-bit range,
// which after a clip changes nothing. minps gives its second operand where
// the first is NaN, as RoundTo16's clip does.
template <Rule rule>
__m128i RoundEightTo16(__m128 a, __m128 b) {
  const __m128 scale = _mm_set1_ps(32768.0f);
  a = _mm_mul_ps(a, scale);
  b = _mm_mul_ps(b, scale);
  if (rule != Rule::kRoundFirst) {
    const __m128 top = _mm_set1_ps(32767.0f);
    const __m128 bottom = _mm_set1_ps(-32768.0f);
    if (rule == Rule::kClipFirst) {
      a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
      b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    }
    a = _mm_max_ps(_mm_min_ps(a, top), bottom);
    b = _mm_max_ps(_mm_min_ps(b, top), bottom);
  }
  return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}

// Four floats, a sample every `step` bytes.
inline __m128 LoadFour(const unsigned char* in, size_t step) {
  if (step == sizeof(float)) return _mm_loadu_ps(reinterpret_cast<const float*>(in));
  float v[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&v[i], in + i * step, sizeof(float));
  return _mm_loadu_ps(v);
}
#endif

// One channel of `frames` floats from `in` (a sample every `in_step`
// bytes) to 16-bit samples at `out` (one every `out_step` bytes).
template <Rule rule>
void RoundChannelTo16(const unsigned char* in, size_t in_step, unsigned char* out, size_t out_step, int frames) {
  int f = 0;
#if defined(__SSE2__)
  for (; f + 8 <= frames; f += 8) {
    const __m128i packed = RoundEightTo16<rule>(LoadFour(in, in_step), LoadFour(in + 4 * in_step, in_step));
    if (out_step == sizeof(int16_t)) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
    } else {
      alignas(16) int16_t v[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(v), packed);
      for (int i = 0; i < 8; ++i) std::memcpy(out + i * out_step, &v[i], sizeof(int16_t));
    }
    in += 8 * in_step;
    out += 8 * out_step;
  }
#endif
  for (; f < frames; ++f) {
    float v;
    std::memcpy(&v, in, sizeof v);
    Store16(out, RoundTo16<rule>(v));
    in += in_step;
    out += out_step;
  }
}

}  // namespace kadex_round
