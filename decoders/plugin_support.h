// What the bundled C++ decoder plugins add to plugin_support_c.h, which they
// take everything else from: the stream state and Close typed for the
// plugin's own stream, the export from a braced list (after the plugin's
// strings are built), text as strings, a whole file read into memory, and
// the C++ runtime's pool freed with a plugin that links the runtime in.
//
// Only the strings, the building of them and the file read need the C++
// runtime library: 30-ffmpeg, compiled without exceptions and linked without
// the runtime, uses the rest.
#pragma once

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "plugin_support_c.h"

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

// ---- Text -----------------------------------------------------------------

using String16 = std::basic_string<KadexChar>;

// Plain ASCII text (a library's version string) in the host's text type.
inline String16 Ascii16(const char* s) {
  String16 out;
  for (; *s != 0; ++s) out.push_back(static_cast<KadexChar>(static_cast<unsigned char>(*s)));
  return out;
}

// The host's UTF-16 text in UTF-8 (KadexUtf8WithPrefix); empty when memory
// runs out.
inline std::string Utf16ToUtf8(const KadexChar* in) {
  char* utf8 = KadexUtf8WithPrefix("", in);
  std::string out = utf8 != nullptr ? utf8 : "";
  std::free(utf8);
  return out;
}

// ---- Files ----------------------------------------------------------------

// The whole file appended to `out`, for the libraries that read from
// memory; false when it can't be read (a folder, a read error) or holds
// more than max_bytes, which keeps a wrong file from taking all memory.
inline bool ReadWholeFile(const KadexChar* path, size_t max_bytes, std::vector<unsigned char>& out) {
  std::FILE* file = KadexOpenFile(path);
  if (file == nullptr) return false;
  bool ok = true;
  unsigned char chunk[65536];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file);
    if (n > 0) {
      if (out.size() + n > max_bytes) {
        ok = false;
        break;
      }
      out.insert(out.end(), chunk, chunk + n);
    }
    if (n < sizeof chunk) {
      ok = !std::ferror(file);
      break;
    }
  }
  std::fclose(file);
  return ok;
}

// ---- The stream -----------------------------------------------------------

template <typename Stream>
Stream* StreamOf(const StreamInfo* info) {
  return static_cast<Stream*>(KadexStreamOf(info));
}

// The Close of a plugin whose stream Delete frees whole, to name in the
// function table: kadex_plugin::Close<FlacStream, DeleteStream>.
template <typename Stream, void (*Delete)(Stream*)>
int32_t KADEX_CALL Close(StreamInfo* info) {
  return KadexCloseStream(info, [](void* stream) { Delete(static_cast<Stream*>(stream)); });
}

// ---- The export -----------------------------------------------------------

// KadexFillModule from a braced list:
//   extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
//     return kadex_plugin::FillModule(module, {GetSummary, GetExtensions, Open, Decode, Close, {}});
//   }
inline int32_t FillModule(DecoderModule* module, const DecoderModule& functions) {
  return KadexFillModule(module, &functions);
}

#if defined(__cpp_exceptions)
// The same once `describe` has built the strings GetSummary and
// GetExtensions return; 0 when memory runs out for them.
template <typename Describe>
int32_t FillModule(DecoderModule* module, const DecoderModule& functions, Describe describe) {
  if (module == nullptr) return 0;
  try {
    describe();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return FillModule(module, functions);
}
#endif

}  // namespace kadex_plugin
