// Audio file decoder plugin for kadex, on libsndfile (Linux only), for the
// few formats that FFmpeg's build in 30-ffmpeg can't read: 24-bit PAF, HTK,
// MATLAB's MAT4 and MAT5, FastTracker's XI instruments, and IRCAM files
// (which 30-ffmpeg reads too, but `.sf` never reaches it: the module
// plugin's `*.sfx` holds it).
//
// The list is fixed, so libsndfile (and the codec libraries it pulls in) is
// loaded only when a file is opened, and unloaded with the stream: a walk
// past the plugin, the listing among them, loads nothing but the plugin.
//
// Integer PCM sources come out at their own depth (8-bit as WAV's unsigned
// 8 bits), floating-point sources as 32-bit float, and everything as 32-bit
// float when the host asks for it. The plugin owns its sample blocks
// (BufferBytes 0).
#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kadex_plugin.h"
#include "late_library.h"
#include "plugin_support.h"

namespace {

// How one source's samples are read and laid out in the blocks.
enum class Layout {
  kPcm8,   // sf_readf_short, back to unsigned 8 bits, 1 byte a sample
  kPcm16,  // sf_readf_short, 2 bytes a sample
  kPcm24,  // sf_readf_int, packed into 3 bytes a sample
  kPcm32,  // sf_readf_int, 4 bytes a sample
  kFloat,  // sf_readf_float, clamped to -1.0..1.0
};

// The few functions of libsndfile the plugin calls, resolved when a file is
// opened.
struct Library {
  void* handle = nullptr;
  decltype(&sf_open) open = nullptr;
  decltype(&sf_open_fd) open_fd = nullptr;
  decltype(&sf_close) close = nullptr;
  decltype(&sf_readf_short) readf_short = nullptr;
  decltype(&sf_readf_int) readf_int = nullptr;
  decltype(&sf_readf_float) readf_float = nullptr;
  decltype(&sf_version_string) version_string = nullptr;
};

constexpr char kLibraryName[] = "libsndfile.so.1";

// Loads libsndfile; false (and nothing loaded) when it or one of its
// functions is missing.
bool LoadLibrary(Library* library) {
  library->handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library->handle == nullptr) return false;
  void* h = library->handle;
  if (kadex_plugin::FindFunction(h, "sf_open", &library->open) && kadex_plugin::FindFunction(h, "sf_open_fd", &library->open_fd) &&
      kadex_plugin::FindFunction(h, "sf_close", &library->close) && kadex_plugin::FindFunction(h, "sf_readf_short", &library->readf_short) &&
      kadex_plugin::FindFunction(h, "sf_readf_int", &library->readf_int) && kadex_plugin::FindFunction(h, "sf_readf_float", &library->readf_float) &&
      kadex_plugin::FindFunction(h, "sf_version_string", &library->version_string)) {
    return true;
  }
  dlclose(h);
  library->handle = nullptr;
  return false;
}

struct SndfileStream {
  Library library;
  SNDFILE* file = nullptr;
  int fd = -1;  // the input, opened here
  int channels = 0;
  Layout layout = Layout::kPcm16;
  sf_count_t frames_per_block = 0;
  std::vector<unsigned char> block;  // what DataPointer names
  std::vector<int16_t> shorts;       // read buffer for 8-bit samples
  std::vector<int32_t> ints;         // read buffer for 24-bit packing
  // The length the file declares, in frames (0 when it declares none): the
  // reading must reach it, or it ended short.
  sf_count_t declared_frames = 0;
  sf_count_t frames_read = 0;
};

// The formats of the list, each a container libsndfile reads without an
// optional codec library. Psion's .wve and MIDI sample dumps (.sds) are
// left out: kadex matches an extension as a substring of the list, and
// "*.wve" would take every WavPack file (".wv"); a dump that libsndfile
// writes comes back from it with whole packets of samples zeroed. 30-ffmpeg
// serves both, and every other format libsndfile reads.
constexpr KadexChar kExtensions[] = KADEX_TEXT("*.paf;*.htk;*.mat;*.xi;*.sf");

// The summary names the library's version once a file has been opened (the
// host asks for it after Open); the string lives until the plugin is
// unloaded.
kadex_plugin::String16 g_summary = KADEX_TEXT("Audio file decoder on libsndfile: PCM at the file's own depth, 32-bit float on request");

void DescribeLibrary(const Library& library) {
  g_summary = KADEX_TEXT("Audio file decoder on ") + kadex_plugin::Ascii16(library.version_string()) +
              KADEX_TEXT(": PCM at the file's own depth, 32-bit float on request");
}

Layout LayoutFor(int format, bool want_float) {
  if (want_float) return Layout::kFloat;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return Layout::kPcm8;
    case SF_FORMAT_PCM_24:
      return Layout::kPcm24;
    case SF_FORMAT_PCM_32:
      return Layout::kPcm32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return Layout::kFloat;
    default:
      return Layout::kPcm16;
  }
}

int BitsFor(Layout layout) {
  switch (layout) {
    case Layout::kPcm8: return 8;
    case Layout::kPcm24: return 24;
    case Layout::kPcm32: return 32;
    case Layout::kFloat: return -32;
    default: return 16;
  }
}

size_t BytesPerSample(Layout layout) {
  switch (layout) {
    case Layout::kPcm8: return 1;
    case Layout::kPcm24: return 3;
    case Layout::kPcm32:
    case Layout::kFloat: return 4;
    default: return 2;
  }
}

// The 16- and 32-bit layouts hand libsndfile's samples on as they are in
// memory, which must be the WAV data's little-endian order.
static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");

// Reads up to one block of frames into stream->block; returns the frames
// read.
sf_count_t ReadBlock(SndfileStream* stream) {
  const Library& sf = stream->library;
  const sf_count_t want = stream->frames_per_block;
  unsigned char* out = stream->block.data();
  sf_count_t got = 0;
  switch (stream->layout) {
    case Layout::kPcm8: {
      got = sf.readf_short(stream->file, stream->shorts.data(), want);
      const size_t n = static_cast<size_t>(std::max<sf_count_t>(got, 0)) * stream->channels;
      // libsndfile hands 8-bit samples, signed or not, as the sample times
      // 256: the top byte is the signed sample, and WAV's 8 bits are it
      // offset by 128.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((stream->shorts[i] >> 8) + 128);
      break;
    }
    case Layout::kPcm16: {
      got = sf.readf_short(stream->file, reinterpret_cast<short*>(out), want);
      break;
    }
    case Layout::kPcm32: {
      got = sf.readf_int(stream->file, reinterpret_cast<int*>(out), want);
      break;
    }
    case Layout::kPcm24: {
      got = sf.readf_int(stream->file, stream->ints.data(), want);
      const size_t n = static_cast<size_t>(std::max<sf_count_t>(got, 0)) * stream->channels;
      for (size_t i = 0; i < n; ++i) {
        // libsndfile hands 24-bit samples left-justified in 32 bits.
        const uint32_t v = static_cast<uint32_t>(stream->ints[i]) >> 8;
        out[3 * i] = static_cast<unsigned char>(v);
        out[3 * i + 1] = static_cast<unsigned char>(v >> 8);
        out[3 * i + 2] = static_cast<unsigned char>(v >> 16);
      }
      break;
    }
    case Layout::kFloat: {
      float* floats = reinterpret_cast<float*>(out);
      got = sf.readf_float(stream->file, floats, want);
      const size_t n = static_cast<size_t>(std::max<sf_count_t>(got, 0)) * stream->channels;
      KadexClampUnitSamples(floats, n);
      break;
    }
  }
  return std::clamp<sf_count_t>(got, 0, want);
}

// libsndfile keeps the path in a buffer of its own and refuses one of 1024
// bytes or more; such a file goes to it as the descriptor opened here. A
// shorter path still goes by name, since libsndfile takes some formats
// without a header from the file's extension.
constexpr size_t kLibraryPathLimit = 1024;

SNDFILE* OpenWithLibrary(const Library& sf, const std::string& path, int fd, SF_INFO* format) {
  if (path.size() < kLibraryPathLimit) return sf.open(path.c_str(), SFM_READ, format);
  return sf.open_fd(fd, SFM_READ, format, SF_FALSE);
}

void CloseStream(SndfileStream* stream) {
  if (stream->file != nullptr) stream->library.close(stream->file);
  if (stream->library.handle != nullptr) dlclose(stream->library.handle);
  if (stream->fd >= 0) close(stream->fd);
  delete stream;
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return kExtensions; }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  const std::string utf8 = kadex_plugin::Utf16ToUtf8(path);
  SndfileStream* stream = new (std::nothrow) SndfileStream;
  if (stream == nullptr) return 0;
  stream->fd = open(utf8.c_str(), O_RDONLY | O_CLOEXEC);
  if (stream->fd < 0 || !LoadLibrary(&stream->library)) {
    CloseStream(stream);
    return 0;
  }
  SF_INFO format{};
  stream->file = OpenWithLibrary(stream->library, utf8, stream->fd, &format);
  if (stream->file == nullptr || format.channels < 1 || format.samplerate < 1) {
    CloseStream(stream);
    return 0;
  }
  stream->channels = format.channels;
  stream->layout = LayoutFor(format.format, info->Bits == -32);
  if (format.frames > 0 && format.frames < SF_COUNT_MAX) stream->declared_frames = format.frames;
  // About 64 Ki samples a block, and always at least one frame.
  stream->frames_per_block = std::max(1, 65536 / format.channels);
  const size_t samples = static_cast<size_t>(stream->frames_per_block) * format.channels;
  try {
    stream->block.resize(samples * BytesPerSample(stream->layout));
    if (stream->layout == Layout::kPcm8) stream->shorts.resize(samples);
    if (stream->layout == Layout::kPcm24) stream->ints.resize(samples);
    DescribeLibrary(stream->library);
  } catch (const std::bad_alloc&) {
    CloseStream(stream);
    return 0;
  }
  return KadexOpened(info, stream, format.channels, BitsFor(stream->layout), format.samplerate, 0);
}

uint32_t KADEX_CALL Decode(void* /*buffer*/, StreamInfo* info, int32_t* end) {
  SndfileStream* stream = kadex_plugin::StreamOf<SndfileStream>(info);
  if (stream == nullptr) {
    info->DataPointer = nullptr;
    info->DataBytes = 0;
    *end = 1;
    return 0;
  }
  const sf_count_t frames = ReadBlock(stream);
  stream->frames_read += frames;
  // libsndfile reports no decoding error: at damage or at the end of a cut
  // file its reads just come back short. A short read is the end only when
  // the length the file declares was reached.
  if (frames < stream->frames_per_block) {
    if (stream->frames_read < stream->declared_frames) return KadexBlockFault(info, end);
    *end = 1;
  }
  info->DataPointer = stream->block.data();
  info->DataBytes = static_cast<uint32_t>(static_cast<size_t>(frames) * stream->channels *
                                          BytesPerSample(stream->layout));
  return info->DataBytes;
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<SndfileStream, CloseStream>, {}});
}
