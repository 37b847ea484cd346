// MIDI plugin for kadex, on FluidSynth (Linux only, on the installed
// library) with a General MIDI SoundFont bank.
//
// A standard MIDI file (format 0, 1 or 2; .mid, .midi, .kar, and the same
// inside a RIFF RMID wrapper) is played through the synthesizer at its
// default settings: 44.1 kHz stereo, its default reverb and chorus, 16-bit
// PCM (the synthesizer's floats scaled and rounded as the library's own
// file renderer writes them) or its 32-bit floats on request. The player
// is clocked by the samples rendered, so the output is the same on every
// run. At the song's end (its last event) pedals still down are lifted and
// notes still held released, and the stream goes on until no voice sounds
// any more (the last notes' release), at most kMaxTailFrames; the
// library's player would go on for
// two seconds of silence and reverb more, or for ever while a note sounds.
//
// .rmi, the RIFF wrapper's own extension, is not claimed: the extension
// test is a substring one, and it would take .rm (RealAudio) from the
// plugins after this one. A wrapped file named .mid plays.
//
// The bank is the one Debian's General MIDI SoundFont packages install
// (kBanks); without one, Open fails. The file is read whole and its chunks
// checked here, since the library's player loads it only once playing, and
// tells of a file it can't read only in its error messages: a file that
// isn't a MIDI file is refused at Open, and so is one whose events the
// library can't parse (Open renders the first step, during which the player
// loads the file, and watches for the library's errors); one whose track
// chunk runs past the end of the file (a cut file) ends the stream with the
// fault signal at the first Decode.
#include <fluidsynth.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kadex_plugin.h"
#include "late_library.h"
#include "plugin_support.h"

namespace {

constexpr int32_t kChannels = 2;
// The synthesizer's default rate.
constexpr int32_t kRate = 44100;
// Frames a Decode: 64 KiB of 16-bit stereo, as the other plugins' blocks.
constexpr uint32_t kFrames = 16384;
// Frames a call into the synthesizer, the library's own file renderer's
// period: where the song's end and the last voice's are seen.
constexpr int kStepFrames = 64;
// After the song's end, a voice that never ends (a note held and never
// released, a looped sample) stops the stream here.
constexpr uint64_t kMaxTailFrames = uint64_t{30} * kRate;
// The pedals' controllers.
constexpr int kSustainPedal = 64;
constexpr int kSostenutoPedal = 66;
// The largest file read: MIDI files are a few hundred KiB at most.
constexpr size_t kMaxFileBytes = 16L << 20;

// The General MIDI banks, where Debian's packages put them: the
// alternatives link that each of them provides, then the packages' own
// files, then the link to a bank of compressed samples, which is all some
// packages provide.
const char* const kBanks[] = {
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf3/default-GM.sf3",
};

struct MidiStream {
  fluid_settings_t* settings = nullptr;
  fluid_synth_t* synth = nullptr;
  fluid_player_t* player = nullptr;
  std::vector<unsigned char> song;  // kept for the player, which reads it once playing
  bool want_float = false;
  bool cut = false;             // a track runs past the end of the file
  bool song_over = false;
  int total_ticks = 0;          // the song's length, once the player has loaded it
  uint64_t tail_frames = 0;     // rendered since the song's end
  std::vector<float> first;     // the first step, rendered at Open
  std::vector<float> scratch;   // 16-bit output: the synthesizer's floats first
};

kadex_plugin::String16 g_summary;

// The library, loaded at the first Open rather than with the plugin: it
// brings some sixty shared libraries with it (its audio drivers' among
// them), whose loading, about 25 ms, every walk of the plugin folder past
// this plugin would pay otherwise. The functions used, found by name.
#define KADEX_FLUID_FUNCTIONS(X)                                                                                     \
  X(new_fluid_settings) X(delete_fluid_settings) X(fluid_settings_setnum) X(fluid_settings_setstr)                   \
  X(fluid_settings_setint) X(new_fluid_synth) X(delete_fluid_synth) X(fluid_is_soundfont) X(fluid_synth_sfload)      \
  X(new_fluid_player) X(delete_fluid_player) X(fluid_player_add_mem) X(fluid_player_play) X(fluid_player_get_status) \
  X(fluid_player_get_total_ticks) X(fluid_player_get_current_tick) X(fluid_synth_write_float)                        \
  X(fluid_synth_all_notes_off) X(fluid_synth_cc) X(fluid_synth_count_midi_channels)                                  \
  X(fluid_synth_get_active_voice_count) X(fluid_set_log_function) X(fluid_version_str)

struct Library {
  void* handle = nullptr;
  KADEX_FLUID_FUNCTIONS(KADEX_LATE_POINTER)
};
Library fluid;
// Set when the library reports an error: the player says no more of a file
// it can't parse (it plays nothing).
bool g_library_error = false;

uint32_t ReadBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

uint32_t ReadLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The standard MIDI file inside a RIFF RMID file (its data chunk); the
// bytes as they are otherwise. Empty when the wrapper holds no data chunk.
std::vector<unsigned char> Unwrapped(std::vector<unsigned char> data) {
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "RMID", 4) != 0)
    return data;
  size_t at = 12;
  while (at + 8 <= data.size()) {
    const uint64_t length = ReadLe32(data.data() + at + 4);
    if (std::memcmp(data.data() + at, "data", 4) == 0) {
      // A data chunk cut short keeps what is there: the MIDI chunks
      // inside show the cut.
      const size_t end = length <= data.size() - at - 8 ? at + 8 + length : data.size();
      return std::vector<unsigned char>(data.begin() + at + 8, data.begin() + end);
    }
    at += 8 + length + (length & 1);
  }
  return {};
}

enum class Layout { kNotMidi, kWhole, kCut };

// What the chunks say: a header chunk of at least six bytes that declares
// at least one track, then chunks whose lengths stay within the file (the
// track chunks the header counts, and any other chunk, which players skip).
// A chunk whose length runs past the end, or fewer tracks than declared,
// is a cut file.
Layout LayoutOf(const std::vector<unsigned char>& data) {
  if (data.size() < 14 || std::memcmp(data.data(), "MThd", 4) != 0) return Layout::kNotMidi;
  const uint32_t header = ReadBe32(data.data() + 4);
  const unsigned format = (data[8] << 8) | data[9];
  const unsigned tracks = (data[10] << 8) | data[11];
  if (header < 6 || format > 2 || tracks == 0) return Layout::kNotMidi;
  if (header > data.size() - 8) return Layout::kCut;
  size_t at = 8 + header;
  unsigned found = 0;
  while (found < tracks) {
    if (data.size() - at < 8) return Layout::kCut;
    const uint32_t length = ReadBe32(data.data() + at + 4);
    if (length > data.size() - at - 8) return Layout::kCut;
    if (std::memcmp(data.data() + at, "MTrk", 4) == 0) ++found;
    at += 8 + length;
  }
  return Layout::kWhole;
}

void DeleteStream(MidiStream* stream) {
  if (stream->player != nullptr) fluid.delete_fluid_player(stream->player);
  if (stream->synth != nullptr) fluid.delete_fluid_synth(stream->synth);
  if (stream->settings != nullptr) fluid.delete_fluid_settings(stream->settings);
  delete stream;
}

// The synthesizer with the first bank found, and its player, clocked by
// the samples rendered, with the song loaded and started.
bool Start(MidiStream* stream) {
  stream->settings = fluid.new_fluid_settings();
  if (stream->settings == nullptr) return false;
  if (fluid.fluid_settings_setnum(stream->settings, "synth.sample-rate", kRate) != FLUID_OK ||
      fluid.fluid_settings_setstr(stream->settings, "player.timing-source", "sample") != FLUID_OK ||
      fluid.fluid_settings_setint(stream->settings, "synth.lock-memory", 0) != FLUID_OK)
    return false;
  stream->synth = fluid.new_fluid_synth(stream->settings);
  if (stream->synth == nullptr) return false;
  bool bank = false;
  for (const char* path : kBanks) {
    if (fluid.fluid_is_soundfont(path) && fluid.fluid_synth_sfload(stream->synth, path, 1) != FLUID_FAILED) {
      bank = true;
      break;
    }
  }
  if (!bank) return false;
  stream->player = fluid.new_fluid_player(stream->synth);
  return stream->player != nullptr &&
         fluid.fluid_player_add_mem(stream->player, stream->song.data(), stream->song.size()) == FLUID_OK &&
         fluid.fluid_player_play(stream->player) == FLUID_OK;
}

// The first step rendered, during which the player parses the file: false
// when the library reports an error then.
bool Parsed(MidiStream* stream) {
  g_library_error = false;
  stream->first.resize(kStepFrames * kChannels);
  return fluid.fluid_synth_write_float(stream->synth, kStepFrames, stream->first.data(), 0, 2, stream->first.data(), 1,
                                 2) == FLUID_OK &&
         !g_library_error;
}

bool Load();

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return KADEX_TEXT("*.mid;*.midi;*.kar"); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr || !Load()) return 0;
  MidiStream* stream = new (std::nothrow) MidiStream;
  if (stream == nullptr) return 0;
  stream->want_float = info->Bits == -32;
  bool ok = false;
  try {
    std::vector<unsigned char> data;
    if (kadex_plugin::ReadWholeFile(path, kMaxFileBytes, data)) {
      stream->song = Unwrapped(std::move(data));
      const Layout layout = LayoutOf(stream->song);
      stream->cut = layout == Layout::kCut;
      // A cut file fails to parse too; it is the fault at the first Decode.
      ok = layout != Layout::kNotMidi && Start(stream) && (Parsed(stream) || stream->cut);
      if (!stream->want_float) stream->scratch.resize(kFrames * kChannels);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    DeleteStream(stream);
    return 0;
  }
  return KadexOpened(info, stream, kChannels, stream->want_float ? -32 : 16, kRate,
                     kFrames * kChannels * (stream->want_float ? 4 : 2));
}

// 16-bit samples as the library's file renderer writes them, through its
// sound file library: the float scaled to 32 bits and rounded to the
// nearest, clipped, then its top 16 bits (so, but for the rounding at 32
// bits, the float scaled by 32768 and rounded down).
int16_t ToInt16(float sample) {
  const float scaled = sample * 2147483648.0f;
  if (scaled >= 2147483647.0) return 32767;
  if (scaled <= -2147483648.0) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(std::lrint(scaled)) >> 16);
}

// The song's end: its last event played. The player reports itself done
// only once no voice sounds any more, which a note never released puts off
// for ever. The song's length is asked for once, not at every step: the
// library walks every event of every track to find it (so asking at every
// step costs in the square of the song's length). The player loads the
// song only on its first tick, and says 0 until then.
bool SongOver(MidiStream* stream) {
  if (fluid.fluid_player_get_status(stream->player) != FLUID_PLAYER_PLAYING) return true;
  if (stream->total_ticks <= 0) stream->total_ticks = fluid.fluid_player_get_total_ticks(stream->player);
  return stream->total_ticks > 0 && fluid.fluid_player_get_current_tick(stream->player) >= stream->total_ticks;
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  MidiStream* stream = kadex_plugin::StreamOf<MidiStream>(info);
  if (stream == nullptr || buffer == nullptr) return KadexHostBufferFault(end);
  if (stream->cut) return KadexHostBufferFault(end);
  const uint32_t frame_bytes = kChannels * (stream->want_float ? 4 : 2);
  const uint32_t room = info->BufferBytes / frame_bytes;
  float* out = stream->want_float ? static_cast<float*>(buffer) : stream->scratch.data();
  uint32_t frames = 0;
  if (!stream->first.empty()) {
    std::memcpy(out, stream->first.data(), stream->first.size() * sizeof(float));
    stream->first.clear();
    frames = kStepFrames;
  }
  while (frames + kStepFrames <= room) {
    if (!stream->song_over && SongOver(stream)) {
      stream->song_over = true;
      // Notes the song leaves held, or sustained by a pedal it leaves
      // down, would sound for ever: the pedals are lifted and the notes
      // released, as at the end of a performance.
      for (int channel = 0; channel < fluid.fluid_synth_count_midi_channels(stream->synth); ++channel) {
        fluid.fluid_synth_cc(stream->synth, channel, kSustainPedal, 0);
        fluid.fluid_synth_cc(stream->synth, channel, kSostenutoPedal, 0);
      }
      fluid.fluid_synth_all_notes_off(stream->synth, -1);
    }
    if (stream->song_over &&
        (fluid.fluid_synth_get_active_voice_count(stream->synth) == 0 || stream->tail_frames >= kMaxTailFrames)) {
      *end = 1;
      break;
    }
    float* at = out + frames * kChannels;
    if (fluid.fluid_synth_write_float(stream->synth, kStepFrames, at, 0, 2, at, 1, 2) != FLUID_OK)
      return KadexHostBufferFault(end);
    frames += kStepFrames;
    if (stream->song_over) stream->tail_frames += kStepFrames;
  }
  if (stream->want_float) {
    KadexClampUnitSamples(out, frames * kChannels);
  } else {
    int16_t* samples = static_cast<int16_t*>(buffer);
    for (uint32_t i = 0; i < frames * kChannels; ++i) samples[i] = ToInt16(out[i]);
  }
  return frames * frame_bytes;
}

void KeepError(int, const char*, void*) { g_library_error = true; }

// The library's messages go nowhere (nothing but kadex may write to
// standard error); its errors are noted.
void Silence() {
  for (int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG}) fluid.fluid_set_log_function(level, nullptr, nullptr);
  for (int level : {FLUID_PANIC, FLUID_ERR}) fluid.fluid_set_log_function(level, KeepError, nullptr);
}

const char kSummaryTail[] = " with a General MIDI SoundFont: stereo at 44.1 kHz, 16-bit PCM, 32-bit float on request";

// The library and its functions, once; false when it isn't installed (or
// lacks one of them).
bool Load() {
  if (fluid.handle != nullptr) return true;
  if (!kadex_plugin::LoadOnce(fluid, "libfluidsynth.so.3",
                              [](Library& library) { return KADEX_FLUID_FUNCTIONS(KADEX_LATE_FIND) true; })) {
    return false;
  }
  Silence();
  // The summary names the version loaded; without memory for it, the one
  // built with the plugin stays.
  try {
    g_summary = KADEX_TEXT("MIDI player on FluidSynth ") + kadex_plugin::Ascii16(fluid.fluid_version_str()) +
                kadex_plugin::Ascii16(kSummaryTail);
  } catch (const std::bad_alloc&) {
  }
  return true;
}

void DescribeLibrary() { g_summary = KADEX_TEXT("MIDI player on FluidSynth") + kadex_plugin::Ascii16(kSummaryTail); }

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<MidiStream, DeleteStream>, {}},
      DescribeLibrary);
}
