// FLAC decoder plugin for kadex, on libFLAC: native FLAC files
// (flac_decoding.h decodes them, and says what counts as a fault). A file
// whose metadata can't be read is refused at Open.
#include <cstdint>
#include <cstdio>

#include "flac_decoding.h"
#include "kadex_plugin.h"
#include "plugin_support.h"

namespace {

using kadex_flac::FlacStream;

kadex_plugin::String16 g_summary;

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return KADEX_TEXT("*.flac"); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  std::FILE* file = KadexOpenFile(path);
  if (file == nullptr) return 0;
  return kadex_flac::OpenStream(file, kadex_flac::Container::kNative, info) != nullptr;
}

uint32_t KADEX_CALL Decode(void* /*buffer*/, StreamInfo* info, int32_t* end) {
  return kadex_flac::DecodeBlock(kadex_plugin::StreamOf<FlacStream>(info), info, end);
}

void DescribeLibrary() {
  g_summary = KADEX_TEXT("FLAC decoder on libFLAC ") + kadex_plugin::Ascii16(kadex_flac::LibraryVersion()) +
              KADEX_TEXT(": PCM at the stream's own depth (8, 16, 24 or 32 bits), 32-bit float on request");
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module,
      {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<FlacStream, kadex_flac::DeleteStream>, {}},
      DescribeLibrary);
}
