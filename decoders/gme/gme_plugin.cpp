// Console and computer music decoder plugin for kadex, on game-music-emu
// (Linux only, on the installed library).
//
// The formats the library plays (its type list, with .vgz, gzip-compressed
// VGM, beside .vgm): the first track, emulated at 44.1 kHz stereo, 16-bit
// as the library renders it, or those samples over 32768 as 32-bit float
// on request. A host buffer.
//
// The list is fixed, so libgme (and the C++ runtime it needs) is loaded
// only when a file is opened, and kept to the end of the process: a walk
// past the plugin, the listing among them, loads nothing but the plugin.
// A missing library is an open error.
//
// The length is the library's play length for the track: the length the
// file gives, else the intro and two turns of the loop, else 150 s. The
// library's fade (8 s) starts there, and the stream ends when the fade
// does, or sooner when the library ends the track itself (music that stops,
// or a long stretch of silence), at the next 512 frames.
//
// A file is read whole (the library takes it from memory). Refused at Open:
// anything the library can't load, a VGM shorter than its header's end
// offset says, a gzip stream cut short or damaged, an SPC shorter than the
// format's fixed size, a VGM whose chip clocks the library can't run. An
// emulation error while playing is a fault.
#include <gme/gme.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kadex_plugin.h"
#include "late_library.h"
#include "plugin_support.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
// The library's own fade length (Music_Emu's default).
constexpr long kFadeMs = 8000;
// Frames a Decode: 64 KiB of 16-bit stereo, as the other plugins' blocks.
constexpr uint32_t kFrames = 16384;
// Frames a call into the library: where a track it ends itself stops.
constexpr uint32_t kStepFrames = 512;
// The largest file read: music files of these formats are a few hundred
// KiB at most; this keeps a wrong file from taking all memory.
constexpr size_t kMaxFileBytes = 64L << 20;

struct GmeStream {
  Music_Emu* emu = nullptr;
  bool want_float = false;
  uint64_t frames_left = 0;        // until the fade ends
  std::vector<short> scratch;      // float output: the library's samples first
};

// The functions of libgme the plugin calls, resolved at the first Open.
#define KADEX_GME_FUNCTIONS(X) \
  X(gme_open_data)             \
  X(gme_track_count)           \
  X(gme_track_info)            \
  X(gme_free_info)             \
  X(gme_start_track)           \
  X(gme_set_fade)              \
  X(gme_play)                  \
  X(gme_track_ended)           \
  X(gme_delete)

struct Library {
  void* handle = nullptr;
  KADEX_GME_FUNCTIONS(KADEX_LATE_POINTER)
};

Library gme;

// The library and its functions, once; false when it isn't installed (or
// lacks one of them). It brings the shared C++ runtime with it.
bool LoadLibrary() {
  return kadex_plugin::LoadOnce(gme, "libgme.so.0",
                                [](Library& library) { return KADEX_GME_FUNCTIONS(KADEX_LATE_FIND) true; });
}

// The library's type list, as game-music-emu 0.6.3 gives it (a test holds
// the installed library to it).
constexpr KadexChar kExtensions[] =
    KADEX_TEXT("*.ay;*.gbs;*.gym;*.hes;*.kss;*.nsf;*.nsfe;*.sap;*.spc;*.vgm;*.vgz");

kadex_plugin::String16 g_summary;

uint32_t ReadLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A gzip stream (a .vgz) inflated whole; false when it is cut short or
// damaged, which the library would otherwise play as far as it got.
bool Gunzip(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  unsigned char chunk[65536];
  while (status == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    const size_t n = sizeof chunk - z.avail_out;
    if (out.size() + n > static_cast<size_t>(kMaxFileBytes)) status = Z_MEM_ERROR;
    else out.insert(out.end(), chunk, chunk + n);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

// What the format itself says of the file's size, where it says anything:
// a VGM header gives the offset of the file's end, and an SPC has a fixed
// size (extended ID666 tags may follow it).
bool WholeBySize(const std::vector<unsigned char>& data) {
  if (data.size() >= 8 && std::memcmp(data.data(), "Vgm ", 4) == 0)
    return data.size() >= 0x40 && uint64_t{ReadLe32(data.data() + 4)} + 4 <= data.size();
  static const char kSpc[] = "SNES-SPC700 Sound File Data";
  if (data.size() >= sizeof kSpc - 1 && std::memcmp(data.data(), kSpc, sizeof kSpc - 1) == 0)
    return data.size() >= 0x10200;
  return true;
}

// VGM clocks the library can run. Above 10.5 MHz for the PSG its sample
// buffer overflows at 44.1 kHz and it aborts on an assertion; far above
// any YM2612's it stalls emulating the chip at that rate, or divides by
// zero. Real chips run at 3 to 8 MHz. The PSG's top two bits flag a second
// chip or a variant, which the library masks off; it takes the YM2612's
// clock whole.
constexpr uint32_t kMaxVgmClock = 0xA00000;

bool ClocksPlayable(const std::vector<unsigned char>& data) {
  if (data.size() < 0x30 || std::memcmp(data.data(), "Vgm ", 4) != 0) return true;
  return (ReadLe32(data.data() + 0x0C) & 0x3FFFFFFF) <= kMaxVgmClock && ReadLe32(data.data() + 0x2C) <= kMaxVgmClock;
}

void DeleteStream(GmeStream* stream) {
  if (stream->emu != nullptr) gme.gme_delete(stream->emu);
  delete stream;
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return kExtensions; }

// The file into the library, its first track started and its fade set.
bool Load(GmeStream* stream, const KadexChar* path) {
  if (!LoadLibrary()) return false;
  std::vector<unsigned char> data;
  if (!kadex_plugin::ReadWholeFile(path, kMaxFileBytes, data)) return false;
  if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    std::vector<unsigned char> inflated;
    if (!Gunzip(data, inflated)) return false;
    data.swap(inflated);
  }
  if (!WholeBySize(data) || !ClocksPlayable(data)) return false;
  // The library copies the data.
  if (gme.gme_open_data(data.data(), static_cast<long>(data.size()), &stream->emu, kRate) != nullptr ||
      gme.gme_track_count(stream->emu) < 1)
    return false;
  gme_info_t* track = nullptr;
  if (gme.gme_track_info(stream->emu, &track, 0) != nullptr) return false;
  const long play_ms = std::max(track->play_length, 0);
  gme.gme_free_info(track);
  if (gme.gme_start_track(stream->emu, 0) != nullptr) return false;
  gme.gme_set_fade(stream->emu, static_cast<int>(play_ms));
  stream->frames_left = static_cast<uint64_t>(play_ms + kFadeMs) * kRate / 1000;
  if (stream->want_float) stream->scratch.resize(kFrames * kChannels);
  return true;
}

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  GmeStream* stream = new (std::nothrow) GmeStream;
  if (stream == nullptr) return 0;
  stream->want_float = info->Bits == -32;
  bool loaded = false;
  try {
    loaded = Load(stream, path);
  } catch (const std::bad_alloc&) {
  }
  if (!loaded) {
    DeleteStream(stream);
    return 0;
  }
  return KadexOpened(info, stream, kChannels, stream->want_float ? -32 : 16, kRate,
                     kFrames * kChannels * (stream->want_float ? 4 : 2));
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  GmeStream* stream = kadex_plugin::StreamOf<GmeStream>(info);
  if (stream == nullptr || buffer == nullptr) return KadexHostBufferFault(end);
  short* out = stream->want_float ? stream->scratch.data() : static_cast<short*>(buffer);
  // In steps, so that a track the library ends itself ends at the step
  // after: the library fills the rest of a step with silence.
  uint32_t frames = 0;
  bool ended = false;
  while (frames < kFrames && stream->frames_left > 0 && !ended) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(kStepFrames, stream->frames_left));
    if (gme.gme_play(stream->emu, static_cast<int>(step * kChannels), out + frames * kChannels) != nullptr)
      return KadexHostBufferFault(end);
    frames += step;
    stream->frames_left -= step;
    ended = gme.gme_track_ended(stream->emu) != 0;
  }
  if (stream->want_float) {
    float* samples = static_cast<float*>(buffer);
    for (uint32_t i = 0; i < frames * kChannels; ++i) samples[i] = out[i] / 32768.0f;
  }
  if (stream->frames_left == 0 || ended) *end = 1;
  return frames * kChannels * (stream->want_float ? 4 : 2);
}

void DescribeLibrary() {
  g_summary = KADEX_TEXT("Console and computer music on game-music-emu ") +
              kadex_plugin::Ascii16((std::to_string(GME_VERSION >> 16) + "." +
                                     std::to_string((GME_VERSION >> 8) & 0xFF) + "." +
                                     std::to_string(GME_VERSION & 0xFF)).c_str()) +
              KADEX_TEXT(": track 1, 44.1 kHz stereo, 16 bits or 32-bit float on request");
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<GmeStream, DeleteStream>, {}},
      DescribeLibrary);
}
