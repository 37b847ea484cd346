// What the bundled C++ decoder plugins share beyond the plugin header: the
// stream state kept in StreamInfo.Reserved1, and the host's UTF-16 path
// spelled in UTF-8 for libraries that open files by name on POSIX.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kadex_plugin.h"

namespace kadex_plugin {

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

// An unpaired surrogate can't be spelled in UTF-8; it becomes U+FFFD, and
// opening the path then fails on a missing file.
inline std::string Utf16ToUtf8(const KadexChar* in) {
  std::string out;
  for (size_t i = 0; in[i] != 0; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace kadex_plugin

// ---- For plugins that keep clear of the C++ runtime library ----
// A plugin linked without libstdc++ (30-ffmpeg, whose libraries are static
// and hidden) loads with nothing but the C library: libstdc++ linked in
// statically would allocate its exception pool at every load and never
// free it. What such a plugin needs of the header stands here, on the C
// library alone.
#include <cstdlib>

namespace kadex_plugin {

// `prefix` and then the host's UTF-16 `in` spelled in UTF-8, zero-terminated,
// in memory from std::malloc (the caller frees it); null when memory runs
// out. An unpaired surrogate becomes U+FFFD, as in Utf16ToUtf8.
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

}  // namespace kadex_plugin
