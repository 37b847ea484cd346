// MD5 (RFC 1321), for the signature a WavPack file may carry of its
// decoded samples. Only what the plugin needs: feed bytes, take the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kadex_wavpack {

// Input of any length is cut into 64-byte blocks, and each is mixed into four 32-bit words of
// state; bytes short of a block wait in a buffer for the next Update. Final pads through Update
// itself, so the closing bytes take the same path as the data, then writes the state out. One
// object serves one message: feed it in order, then call Final once.
class Md5 {
 public:
  void Update(const unsigned char* data, size_t bytes) {
    size_t have = static_cast<size_t>(length_ % 64);
    length_ += bytes;
    if (have != 0) {
      const size_t take = bytes < 64 - have ? bytes : 64 - have;
      std::memcpy(pending_ + have, data, take);
      data += take;
      bytes -= take;
      // Still short of a block, so the bytes stay pending. With 60 pending and 10 fed, 4 complete
      // the block and 6 go on below.
      if (have + take < 64) return;
      Block(pending_);
    }
    for (; bytes >= 64; data += 64, bytes -= 64) Block(data);
    std::memcpy(pending_, data, bytes);
  }

  // The digest of everything fed; the object is spent afterwards.
  void Final(unsigned char digest[16]) {
    // Taken before the padding, which Update adds to length_ too.
    const uint64_t bits = length_ * 8;
    static const unsigned char kPad[64] = {0x80};
    const size_t have = static_cast<size_t>(length_ % 64);
    // Pads to 8 bytes short of a block's end, by at least the 0x80 byte: 10 pending take 46, while
    // 60 take 60 and run into a second block.
    Update(kPad, have < 56 ? 56 - have : 120 - have);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(tail, 8);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<unsigned char>(state_[i] >> (8 * k));
  }

 private:
  static uint32_t Rotate(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

  void Block(const unsigned char* p) {
    static const uint32_t kSine[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t m[16];
    // Built by shifts, so neither the host's byte order nor the alignment of p matters.
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
             uint32_t{p[4 * i + 3]} << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
      const int round = i / 16;
      uint32_t f;
      int g;
      switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        // Each round reads all 16 words in its own order: here 1, 6, 11, 0 and so on.
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
      }
      const uint32_t next = b + Rotate(a + f + kSine[i] + m[g], kShift[round][i % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    // Added to the old state, not put in its place, which chains the blocks.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t length_ = 0;
  unsigned char pending_[64] = {};
};

}  // namespace kadex_wavpack
