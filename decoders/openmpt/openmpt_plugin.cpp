// Tracker module plugin for kadex, on libopenmpt.
//
// Every extension the library reports is served. A module is rendered
// stereo at 48 kHz, 16-bit (32-bit float on request), played once from the
// start of its first subsong (the one the library plays unless told
// otherwise) to the library's end of song: no repeat, and the short fade
// the library makes there by default. The render settings are spelled out
// rather than left to the library's defaults, so that a newer library
// can't change the output unseen: full stereo separation, the 8-tap
// interpolation filter, the default volume ramping, no gain, and no dither,
// whose noise comes from a generator seeded afresh on every run (16-bit
// output would differ from one run to the next).
//
// The library reads the whole file from memory: modules are small, and it
// parses them that way anyway. A file it can't load is refused at Open; an
// error the library reports while rendering ends the stream with the fault
// signal.
#include <libopenmpt/libopenmpt.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "kadex_plugin.h"
#include "plugin_support.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr uint32_t kBufferBytes = 64 * 1024;

struct ModuleStream {
  openmpt_module* module = nullptr;
  bool want_float = false;
  uint32_t frame_bytes = 0;
};

kadex_plugin::String16 g_summary;
kadex_plugin::String16 g_extensions;

void DeleteStream(ModuleStream* stream) {
  if (stream->module != nullptr) openmpt_module_destroy(stream->module);
  delete stream;
}

// The whole file, or false when it can't be read (a folder, a read error).
bool ReadWholeFile(const KadexChar* path, std::vector<unsigned char>* data) {
  std::FILE* file = KadexOpenFile(path);
  if (file == nullptr) return false;
  unsigned char chunk[64 * 1024];
  size_t got;
  bool ok = true;
  try {
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) data->insert(data->end(), chunk, chunk + got);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ok = ok && !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool Configure(openmpt_module* module) {
  return openmpt_module_set_repeat_count(module, 0) && openmpt_module_select_subsong(module, 0) &&
         openmpt_module_set_render_param(module, OPENMPT_MODULE_RENDER_MASTERGAIN_MILLIBEL, 0) &&
         openmpt_module_set_render_param(module, OPENMPT_MODULE_RENDER_STEREOSEPARATION_PERCENT, 100) &&
         openmpt_module_set_render_param(module, OPENMPT_MODULE_RENDER_INTERPOLATIONFILTER_LENGTH, 8) &&
         openmpt_module_set_render_param(module, OPENMPT_MODULE_RENDER_VOLUMERAMPING_STRENGTH, -1) &&
         openmpt_module_ctl_set_integer(module, "dither", 0);
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return g_extensions.c_str(); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  ModuleStream* stream = new (std::nothrow) ModuleStream;
  if (stream == nullptr) return 0;
  stream->want_float = info->Bits == -32;
  stream->frame_bytes = kChannels * (stream->want_float ? 4 : 2);
  std::vector<unsigned char> data;
  if (ReadWholeFile(path, &data)) {
    // Silent: the library would otherwise print its loader's complaints,
    // and nothing but kadex may write to standard error.
    stream->module = openmpt_module_create_from_memory2(data.data(), data.size(), openmpt_log_func_silent, nullptr,
                                                        openmpt_error_func_store, nullptr, nullptr, nullptr,
                                                        nullptr);
  }
  if (stream->module == nullptr || !Configure(stream->module)) {
    DeleteStream(stream);
    return 0;
  }
  return KadexOpened(info, stream, kChannels, stream->want_float ? -32 : 16, kRate,
                     kBufferBytes / stream->frame_bytes * stream->frame_bytes);
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  ModuleStream* stream = kadex_plugin::StreamOf<ModuleStream>(info);
  if (stream == nullptr || buffer == nullptr) return KadexHostBufferFault(end);
  const size_t room = info->BufferBytes / stream->frame_bytes;
  size_t frames = 0;
  // The library renders less than asked only at the end of the song, and
  // then nothing on every later call.
  while (frames < room) {
    const size_t got =
        stream->want_float
            ? openmpt_module_read_interleaved_float_stereo(stream->module, kRate, room - frames,
                                                           static_cast<float*>(buffer) + frames * kChannels)
            : openmpt_module_read_interleaved_stereo(stream->module, kRate, room - frames,
                                                     static_cast<int16_t*>(buffer) + frames * kChannels);
    if (got == 0) {
      // An error while rendering ends the song early, as an end would.
      if (openmpt_module_error_get_last(stream->module) != OPENMPT_ERROR_OK) return KadexHostBufferFault(end);
      *end = 1;
      break;
    }
    frames += got;
  }
  if (stream->want_float) KadexClampUnitSamples(static_cast<float*>(buffer), frames * kChannels);
  return static_cast<uint32_t>(frames * stream->frame_bytes);
}

// The library's strings, freed however the building of ours ends.
struct LibraryString {
  const char* text;
  explicit LibraryString(const char* s) : text(s) {}
  ~LibraryString() { openmpt_free_string(text); }
  LibraryString(const LibraryString&) = delete;
  LibraryString& operator=(const LibraryString&) = delete;
  const char* c_str() const { return text != nullptr ? text : ""; }
};

// The extensions as "*.mod;*.s3m;...", from the library's own "mod;s3m;...".
void DescribeLibrary() {
  const LibraryString version(openmpt_get_string("library_version"));
  const LibraryString extensions(openmpt_get_supported_extensions());
  g_summary = KADEX_TEXT("Tracker module player on libopenmpt ") + kadex_plugin::Ascii16(version.c_str()) +
              KADEX_TEXT(": stereo at 48 kHz, 16-bit PCM, 32-bit float on request, played once");
  g_extensions.clear();
  bool start = true;
  for (const char* c = extensions.c_str(); *c != 0; ++c) {
    if (start) g_extensions += KADEX_TEXT("*.");
    start = *c == ';';
    g_extensions.push_back(static_cast<KadexChar>(static_cast<unsigned char>(*c)));
  }
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<ModuleStream, DeleteStream>, {}},
      DescribeLibrary);
}
