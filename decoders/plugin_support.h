// What the bundled C++ decoder plugins share beyond the plugin header: the
// stream state kept in StreamInfo.Reserved1, opening the host's UTF-16 path
// the way each target can, the fault signal, Vorbis channel order, and the
// export boilerplate.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kadex_plugin.h"

// A string literal in the host's text type (wchar_t on Windows, char16_t
// elsewhere).
#ifdef _WIN32
#define KADEX_TEXT(s) L##s
#else
#define KADEX_TEXT(s) u##s
#endif

// ---- The C++ runtime ------------------------------------------------------

#if defined(KADEX_STATIC_CXX_RUNTIME)
// Linked into the plugin (the build defines this then), the C++ runtime
// allocates its emergency pool for exceptions when the library loads, and
// only a process's own runtime is freed at exit: each load and unload of the
// plugin would lose the pool (72 KiB). So it goes with the library.
namespace __gnu_cxx {
void __freeres();
}
__attribute__((destructor)) static void FreeCxxRuntimePool() { __gnu_cxx::__freeres(); }
#endif

namespace kadex_plugin {

using String16 = std::basic_string<KadexChar>;

// Plain ASCII text (a library's version string) in the host's text type.
inline String16 Ascii16(const char* s) {
  String16 out;
  for (; *s != 0; ++s) out.push_back(static_cast<KadexChar>(static_cast<unsigned char>(*s)));
  return out;
}

// The host never touches Reserved1, so a plugin's stream state lives there.
template <typename Stream>
Stream* StreamOf(const StreamInfo* info) {
  Stream* stream;
  std::memcpy(&stream, info->Reserved1, sizeof stream);
  return stream;
}

inline void SetStream(StreamInfo* info, void* stream) {
  std::memcpy(info->Reserved1, &stream, sizeof stream);
}

// `prefix` and then the host's UTF-16 `in` spelled in UTF-8, zero-terminated,
// in memory from std::malloc (the caller frees it); null when memory runs
// out. An unpaired surrogate can't be spelled in UTF-8; it becomes U+FFFD,
// and opening the path then fails on a missing file. On the C library
// alone, for plugins that keep clear of the C++ runtime (30-ffmpeg).
inline char* Utf8WithPrefix(const char* prefix, const KadexChar* in) {
  const size_t prefix_bytes = std::strlen(prefix);
  size_t bytes = prefix_bytes + 1;
  for (size_t i = 0; in[i] != 0; ++i) {
    const uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  char* out = static_cast<char*>(std::malloc(bytes));
  if (out == nullptr) return nullptr;
  std::memcpy(out, prefix, prefix_bytes);
  unsigned char* o = reinterpret_cast<unsigned char*>(out + prefix_bytes);
  for (size_t i = 0; in[i] != 0; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      *o++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  *o = 0;
  return out;
}

// The same as a string; empty when memory runs out.
inline std::string Utf16ToUtf8(const KadexChar* in) {
  char* utf8 = Utf8WithPrefix("", in);
  std::string out = utf8 != nullptr ? utf8 : "";
  std::free(utf8);
  return out;
}

// ---- Opening the input ----------------------------------------------------
// Windows opens the UTF-16 path itself, so every name the host can pass
// opens (a narrow path would go through the ANSI code page); POSIX spells it
// in UTF-8, the file names' convention there. Null when it can't be opened.

inline std::FILE* OpenFile(const KadexChar* path) {
#ifdef _WIN32
  return _wfopen(path, L"rb");
#else
  char* utf8 = Utf8WithPrefix("", path);
  std::FILE* file = utf8 != nullptr ? std::fopen(utf8, "rbe") : nullptr;
  std::free(utf8);
  return file;
#endif
}

// The same as a descriptor, for libraries that read one; -1 on failure.
inline int OpenDescriptor(const KadexChar* path) {
#ifdef _WIN32
  return _wopen(path, _O_RDONLY | _O_BINARY);
#else
  char* utf8 = Utf8WithPrefix("", path);
  const int fd = utf8 != nullptr ? ::open(utf8, O_RDONLY | O_CLOEXEC) : -1;
  std::free(utf8);
  return fd;
#endif
}

inline void CloseDescriptor(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  ::close(fd);
#endif
}

// 64-bit positions on both targets (a 32-bit long stops at 2 GiB).
inline int SeekFile(std::FILE* file, int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(file, offset, whence);
#else
  return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

inline int64_t TellFile(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return ftello(file);
#endif
}

// ---- The fault signal -----------------------------------------------------
// A stream that breaks off in the middle (a decoder error, a file cut short
// of the length it declares) is reported through the checks the host makes
// of every block, and the host then discards the conversion.

// Host-buffer mode: the count Decode returns. The buffers here are far
// below 4 GiB, so BufferBytes + 1 always exists.
inline uint32_t HostBufferFault(const StreamInfo* info, int32_t* end) {
  *end = 1;
  return info->BufferBytes + 1;
}

// Plugin-block mode: a null block that claims bytes.
inline uint32_t BlockFault(StreamInfo* info, int32_t* end) {
  *end = 1;
  info->DataPointer = nullptr;
  info->DataBytes = 1;
  return 0;
}

// ---- Samples --------------------------------------------------------------

// Vorbis and Opus order the channels of 3 to 8 channel streams their own
// way (front left, centre, front right, ...); a WAV file without a channel
// mask is read in the standard speaker order (front left, front right,
// centre, LFE, ...). For each count, the source channel that goes to each
// WAV position. Four channels are the same in both.
inline void VorbisOrderToWav(unsigned char* samples, size_t frames, int channels, size_t sample_bytes) {
  static constexpr unsigned char kWavOrder[9][8] = {
      {0}, {0}, {0, 1},
      {0, 2, 1},
      {0, 1, 2, 3},
      {0, 2, 1, 3, 4},
      {0, 2, 1, 5, 3, 4},
      {0, 2, 1, 6, 5, 3, 4},
      {0, 2, 1, 7, 5, 6, 3, 4},
  };
  if (channels < 3 || channels > 8 || channels == 4) return;
  unsigned char frame[8 * 4];
  const size_t frame_bytes = static_cast<size_t>(channels) * sample_bytes;
  for (size_t f = 0; f < frames; ++f) {
    unsigned char* at = samples + f * frame_bytes;
    std::memcpy(frame, at, frame_bytes);
    for (int k = 0; k < channels; ++k)
      std::memcpy(at + k * sample_bytes, frame + kWavOrder[channels][k] * sample_bytes, sample_bytes);
  }
}

// Lossy decoders overshoot full scale on loud passages; the host's range
// for floats is -1.0..1.0. NaN can't come from them, but becomes 0 all the
// same.
inline void ClampUnit(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float v = samples[i];
    samples[i] = std::isnan(v) ? 0.0f : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
  }
}

// ---- The export -----------------------------------------------------------

// Fills the host's table from the plugin's own; what ZorvikModules returns.
//   extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
//     return kadex_plugin::FillModule(module, {GetSummary, GetExtensions, Open, Decode, Close, {}});
//   }
inline int32_t FillModule(DecoderModule* module, const DecoderModule& functions) {
  if (module == nullptr) return 0;
  *module = functions;
  module->Reserved[0] = nullptr;
  module->Reserved[1] = nullptr;
  return 1;
}

}  // namespace kadex_plugin
