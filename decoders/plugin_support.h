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

#ifdef KADEX_STATIC_CXX_RUNTIME
// The plugin carries its own copy of the C++ runtime (see
// cmake/KadexPlugin.cmake), which sets aside a pool for exceptions thrown
// when memory runs out. Nothing frees that pool when the host unloads the
// plugin, so the plugin gives it back itself.
namespace __gnu_cxx {
void __freeres() noexcept;
}
[[gnu::destructor]] static void ReleaseRuntimePool() { __gnu_cxx::__freeres(); }
#endif
