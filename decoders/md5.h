// MD5 (RFC 1321), for the signatures lossless files carry of their decoded
// samples (FLAC, WavPack). Feed bytes, take the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "MD5 reads its words in the machine's order");

namespace kadex_plugin {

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
      if (have + take < 64) return;
      Block(pending_);
    }
    for (; bytes >= 64; data += 64, bytes -= 64) Block(data);
    std::memcpy(pending_, data, bytes);
  }

  // The digest of everything fed; the object is spent afterwards.
  void Final(unsigned char digest[16]) {
    const uint64_t bits = length_ * 8;
    static const unsigned char kPad[64] = {0x80};
    const size_t have = static_cast<size_t>(length_ % 64);
    Update(kPad, have < 56 ? 56 - have : 120 - have);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(tail, 8);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<unsigned char>(state_[i] >> (8 * k));
  }

 private:
  static uint32_t Rotate(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

  // One step: a = b + ((a + f(b, c, d) + word + constant) <<< shift).
  template <typename F>
  static void Step(F f, uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant,
                   int shift) {
    a = b + Rotate(a + f(b, c, d) + word + constant, shift);
  }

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
    // The words are little-endian, as the machine's own.
    uint32_t m[16];
    std::memcpy(m, p, sizeof m);
    const auto f = [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); };
    const auto g = [](uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); };
    const auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    const auto k = [](uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); };
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Each round takes four steps at a time, the four words rotating
    // through a, d, c, b; the loops have fixed counts and unroll.
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
      Step(f, a, b, c, d, m[i], kSine[i], 7);
      Step(f, d, a, b, c, m[i + 1], kSine[i + 1], 12);
      Step(f, c, d, a, b, m[i + 2], kSine[i + 2], 17);
      Step(f, b, c, d, a, m[i + 3], kSine[i + 3], 22);
    }
#pragma GCC unroll 4
    for (int i = 16; i < 32; i += 4) {
      Step(g, a, b, c, d, m[(5 * i + 1) % 16], kSine[i], 5);
      Step(g, d, a, b, c, m[(5 * i + 6) % 16], kSine[i + 1], 9);
      Step(g, c, d, a, b, m[(5 * i + 11) % 16], kSine[i + 2], 14);
      Step(g, b, c, d, a, m[(5 * i + 16) % 16], kSine[i + 3], 20);
    }
#pragma GCC unroll 4
    for (int i = 32; i < 48; i += 4) {
      Step(h, a, b, c, d, m[(3 * i + 5) % 16], kSine[i], 4);
      Step(h, d, a, b, c, m[(3 * i + 8) % 16], kSine[i + 1], 11);
      Step(h, c, d, a, b, m[(3 * i + 11) % 16], kSine[i + 2], 16);
      Step(h, b, c, d, a, m[(3 * i + 14) % 16], kSine[i + 3], 23);
    }
#pragma GCC unroll 4
    for (int i = 48; i < 64; i += 4) {
      Step(k, a, b, c, d, m[(7 * i) % 16], kSine[i], 6);
      Step(k, d, a, b, c, m[(7 * i + 7) % 16], kSine[i + 1], 10);
      Step(k, c, d, a, b, m[(7 * i + 14) % 16], kSine[i + 2], 15);
      Step(k, b, c, d, a, m[(7 * i + 21) % 16], kSine[i + 3], 21);
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t length_ = 0;
  unsigned char pending_[64] = {};
};

// An Md5 fed on a thread of its own, so that a long stream's signature
// costs the decoding next to no time. The caller fills Buffers() buffers
// in turn: Add hands one over, WaitForOlder (before filling a buffer
// again) waits until the one handed over that many Adds ago is hashed,
// and Final waits for all of them. Without the thread (not asked for, or
// it couldn't start) each Add hashes on the spot and one buffer will do.
class Md5Beside {
 public:
  // `buffers`: how many the caller keeps in turn with the thread; enough
  // that a thread held up for a moment doesn't hold up the caller.
  Md5Beside(bool threaded, unsigned buffers) {
    if (!threaded || buffers < 2) return;
    jobs_.resize(buffers);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      jobs_.clear();
    }
  }
  ~Md5Beside() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Md5Beside(const Md5Beside&) = delete;
  Md5Beside& operator=(const Md5Beside&) = delete;

  unsigned Buffers() const { return jobs_.empty() ? 1 : static_cast<unsigned>(jobs_.size()); }

  // `data` stays as it is until a WaitForOlder Buffers() - 1 Adds later
  // returns.
  void Add(const unsigned char* data, size_t bytes) {
    if (!thread_.joinable()) {
      md5_.Update(data, bytes);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return count_ < jobs_.size(); });
    jobs_[(first_ + count_) % jobs_.size()] = {data, bytes};
    ++count_;
    lock.unlock();
    wake_.notify_one();
  }

  // Waits until the buffer handed over Buffers() Adds ago is free again:
  // call before filling it anew.
  void WaitForOlder() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return count_ < jobs_.size(); });
  }

  void Final(unsigned char digest[16]) {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return count_ == 0; });
    }
    md5_.Final(digest);
  }

 private:
  struct Job {
    const unsigned char* data;
    size_t bytes;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || count_ > 0; });
      if (stop_) return;  // what is left goes unhashed
      const Job job = jobs_[first_];
      lock.unlock();
      md5_.Update(job.data, job.bytes);
      lock.lock();
      first_ = (first_ + 1) % jobs_.size();
      --count_;
      done_.notify_one();
    }
  }

  Md5 md5_;  // the thread's alone while it runs, until Final has waited
  std::mutex mutex_;
  std::condition_variable wake_;  // a job or the stop for the thread
  std::condition_variable done_;  // a job finished
  std::vector<Job> jobs_;         // a ring, one slot per buffer
  size_t first_ = 0;              // the oldest job's slot
  size_t count_ = 0;              // jobs handed over and not yet hashed
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace kadex_plugin
