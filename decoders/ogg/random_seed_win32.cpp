// libavutil's random seed, in place of its own (Windows only): that one asks
// bcrypt.dll for random bytes, and importing bcrypt.dll made every run under
// Wine load it, listing included, whether or not anything drew a seed (the
// listing with 07-ogg alone: about 10 ms more wall time, as measured). What
// the plugin links of libavutil reaches the seed only through parsing the
// colour "random", which nothing here does; should anything draw one, it is
// made of the performance counter, the tick count and the process and
// thread numbers, mixed.
#include <windows.h>

#include <cstdint>

extern "C" uint32_t av_get_random_seed(void) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint64_t x = static_cast<uint64_t>(counter.QuadPart) ^ (uint64_t{GetTickCount()} << 32) ^
               (uint64_t{GetCurrentProcessId()} << 16) ^ GetCurrentThreadId();
  // The finaliser of SplitMix64: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  x ^= x >> 31;
  return static_cast<uint32_t>(x);
}
