// Audio file decoder plugin for kadex, on libsndfile (Linux only).
//
// Integer PCM sources come out at their own depth (8-bit as WAV's unsigned
// 8 bits, 20-bit widened to 24), floating-point sources as 32-bit float, lossy sources as
// 16-bit PCM, and everything as 32-bit float when the host asks for it.
// The plugin owns its sample blocks (BufferBytes 0).
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "container_end.h"
#include "kadex_plugin.h"
#include "ogg_end.h"
#include "plugin_support.h"

namespace {

// How one source's samples are read and laid out in the blocks.
enum class Layout {
  kPcm8,          // sf_readf_short, back to unsigned 8 bits, 1 byte a sample
  kPcm16,         // sf_readf_short, 2 bytes a sample
  kPcm24,         // sf_readf_int, packed into 3 bytes a sample
  kPcm32,         // sf_readf_int, 4 bytes a sample
  kFloat,         // sf_readf_float, clamped to -1.0..1.0
  kLossyToPcm16,  // sf_readf_float, rounded and clipped to 16 bits
};

struct SndfileStream {
  SNDFILE* file = nullptr;
  int fd = -1;  // the input, opened here for the checks below
  int channels = 0;
  Layout layout = Layout::kPcm16;
  sf_count_t frames_per_block = 0;
  bool vorbis_order = false;         // channels come in Vorbis order
  std::vector<unsigned char> block;  // what DataPointer names
  std::vector<int16_t> shorts;       // read buffer for 8-bit samples
  std::vector<int32_t> ints;         // read buffer for 24-bit packing
  std::vector<float> floats;         // read buffer for lossy sources
  // What the reading must reach, or it ended short: the length the file
  // declares, in frames (0 when it declares none that counts), and for an
  // Ogg file where its stream ends.
  sf_count_t declared_frames = 0;
  bool container_cut = false;  // the file ends before its own data does
  bool ogg = false;
  OggEnd ogg_end{};
  sf_count_t frames_read = 0;
};

// libsndfile's MP3 decoder (libmpg123) prints warnings about damaged or
// odd streams straight to standard error, and libsndfile gives no way to
// quiet it. kadex's standard error is its own, so while libsndfile works,
// file descriptor 2 points at /dev/null. The host is single-threaded and
// prints nothing during a plugin call, so nothing of its own is lost.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0) close(null_fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// Extensions and the format the installed libsndfile must know for each. A
// subtype of 0 means the container alone decides; otherwise the library must
// also have that codec (Vorbis, Opus and MPEG are optional at its build).
struct ExtensionRule {
  const char* extension;
  int major;
  int subtype;
};

constexpr ExtensionRule kExtensionRules[] = {
    {".wav", SF_FORMAT_WAV, 0},
    {".wave", SF_FORMAT_WAV, 0},
    {".w64", SF_FORMAT_W64, 0},
    {".rf64", SF_FORMAT_RF64, 0},
    {".aif", SF_FORMAT_AIFF, 0},
    {".aiff", SF_FORMAT_AIFF, 0},
    {".aifc", SF_FORMAT_AIFF, 0},
    {".au", SF_FORMAT_AU, 0},
    {".snd", SF_FORMAT_AU, 0},
    {".caf", SF_FORMAT_CAF, 0},
    {".flac", SF_FORMAT_FLAC, 0},
    {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {".mp2", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_II},
    {".voc", SF_FORMAT_VOC, 0},
    {".paf", SF_FORMAT_PAF, 0},
    {".8svx", SF_FORMAT_SVX, 0},
    {".iff", SF_FORMAT_SVX, 0},
    {".sf", SF_FORMAT_IRCAM, 0},
    {".sph", SF_FORMAT_NIST, 0},
    {".nist", SF_FORMAT_NIST, 0},
    {".htk", SF_FORMAT_HTK, 0},
    {".mat", SF_FORMAT_MAT5, 0},
    {".xi", SF_FORMAT_XI, 0},
    {".avr", SF_FORMAT_AVR, 0},
    // Psion's .wve is left out: kadex matches an extension as a substring
    // of the list, and "*.wve" would take every WavPack file (".wv") from
    // the FFmpeg plugin, which decodes both.
    {".pvf", SF_FORMAT_PVF, 0},
};

bool LibraryKnows(int command_count, int command_entry, int format) {
  int count = 0;
  sf_command(nullptr, command_count, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO entry{};
    entry.format = i;
    if (sf_command(nullptr, command_entry, &entry, sizeof entry) == 0 && entry.format == format)
      return true;
  }
  return false;
}

// Both strings are built once per load, from what the library says it can
// do, and live until the library is unloaded.
kadex_plugin::String16 g_extensions;
kadex_plugin::String16 g_summary;

void DescribeLibrary() {
  g_extensions.clear();
  for (const ExtensionRule& rule : kExtensionRules) {
    if (!LibraryKnows(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR, rule.major)) continue;
    if (rule.subtype != 0 &&
        !LibraryKnows(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE, rule.subtype))
      continue;
    if (!g_extensions.empty()) g_extensions += KADEX_TEXT(";");
    g_extensions += KADEX_TEXT("*");
    g_extensions += kadex_plugin::Ascii16(rule.extension);
  }
  g_summary = KADEX_TEXT("Audio file decoder on ") + kadex_plugin::Ascii16(sf_version_string()) +
              KADEX_TEXT(": PCM at the file's own depth, 16-bit for lossy codecs, 32-bit float on request");
}

Layout LayoutFor(int format, bool want_float) {
  if (want_float) return Layout::kFloat;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return Layout::kPcm8;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_DWVW_24:
      return Layout::kPcm24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
      return Layout::kPcm32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return Layout::kFloat;
    // Decoders that produce floats: round them to 16 bits here, with
    // clipping, since overshoot past full scale is normal for them.
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
      return Layout::kLossyToPcm16;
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

int16_t ToPcm16(float v) {
  if (std::isnan(v)) return 0;
  // Scaled by 2^15 and rounded to nearest, as the reference Vorbis tools
  // do, then clipped.
  const float scaled = std::nearbyint(v * 32768.0f);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// ToPcm16 over a whole block, little-endian into out. This loop is most of
// the plugin's own time on lossy sources (one call into libm per sample
// otherwise), so it takes eight samples at a time with SSE2 and gives the
// same results: clipping in float first keeps every value within the range
// of the conversion, which rounds to nearest (ties to even) like nearbyint
// in the default rounding mode, and NaN is cleared to 0 beforehand.
void FloatsToPcm16(const float* in, size_t n, unsigned char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 low = _mm_set1_ps(-32768.0f);
  const __m128 high = _mm_set1_ps(32767.0f);
  for (; i + 8 <= n; i += 8) {
    __m128 a = _mm_mul_ps(_mm_loadu_ps(in + i), scale);
    __m128 b = _mm_mul_ps(_mm_loadu_ps(in + i + 4), scale);
    a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
    b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    a = _mm_min_ps(_mm_max_ps(a, low), high);
    b = _mm_min_ps(_mm_max_ps(b, low), high);
    const __m128i pcm = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), pcm);
  }
#endif
  for (; i < n; ++i) {
    const uint16_t v = static_cast<uint16_t>(ToPcm16(in[i]));
    out[2 * i] = static_cast<unsigned char>(v);
    out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
}

// Ogg Vorbis and Ogg Opus order the channels of 3 to 8 channel streams
// their own way, and libsndfile hands them on so (KadexVorbisOrderToWav puts
// them in WAV order).
bool UsesVorbisOrder(int format) {
  const int codec = format & SF_FORMAT_SUBMASK;
  return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
         (codec == SF_FORMAT_VORBIS || codec == SF_FORMAT_OPUS);
}

// The 16- and 32-bit layouts hand libsndfile's samples on as they are in
// memory, which must be the WAV data's little-endian order.
static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");

// Reads up to one block of frames into stream->block; returns the frames
// read.
sf_count_t ReadBlock(SndfileStream* stream) {
  const sf_count_t want = stream->frames_per_block;
  unsigned char* out = stream->block.data();
  sf_count_t got = 0;
  switch (stream->layout) {
    case Layout::kPcm8: {
      got = sf_readf_short(stream->file, stream->shorts.data(), want);
      const size_t n = static_cast<size_t>(std::max<sf_count_t>(got, 0)) * stream->channels;
      // libsndfile hands 8-bit samples, signed or not, as the sample times
      // 256: the top byte is the signed sample, and WAV's 8 bits are it
      // offset by 128.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((stream->shorts[i] >> 8) + 128);
      break;
    }
    case Layout::kPcm16: {
      got = sf_readf_short(stream->file, reinterpret_cast<short*>(out), want);
      break;
    }
    case Layout::kPcm32: {
      got = sf_readf_int(stream->file, reinterpret_cast<int*>(out), want);
      break;
    }
    case Layout::kPcm24: {
      got = sf_readf_int(stream->file, stream->ints.data(), want);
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
      got = sf_readf_float(stream->file, floats, want);
      const size_t n = static_cast<size_t>(std::max<sf_count_t>(got, 0)) * stream->channels;
      KadexClampUnitSamples(floats, n);
      break;
    }
    case Layout::kLossyToPcm16: {
      got = sf_readf_float(stream->file, stream->floats.data(), want);
      const size_t n = static_cast<size_t>(std::max<sf_count_t>(got, 0)) * stream->channels;
      FloatsToPcm16(stream->floats.data(), n, out);
      break;
    }
  }
  got = std::clamp<sf_count_t>(got, 0, want);
  if (stream->vorbis_order)
    KadexVorbisOrderToWav(out, static_cast<size_t>(got), stream->channels, BytesPerSample(stream->layout));
  return got;
}

// ---- Whether a file ended short ----
//
// libsndfile reports no decoding error: at damage or at the end of a cut
// file its reads just come back short, and for most containers it shortens
// the length the header declares to what the file holds. So the plugin
// reads what the file itself declares (container_end.h).

size_t ReadAt(int fd, uint64_t at, unsigned char* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fd, out + got, count - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t ReadFileAt(void* context, uint64_t at, unsigned char* out, size_t count) {
  return ReadAt(*static_cast<const int*>(context), at, out, count);
}

OggEnd FindOggEnd(int fd, uint64_t file_size) {
  std::vector<unsigned char> head(std::min<uint64_t>(file_size, 65536));
  std::vector<unsigned char> tail(std::min<uint64_t>(file_size, KADEX_OGG_MAX_PAGE));
  head.resize(ReadAt(fd, 0, head.data(), head.size()));
  tail.resize(ReadAt(fd, file_size - tail.size(), tail.data(), tail.size()));
  return KadexOggFindEnd(head.data(), head.size(), tail.data(), tail.size());
}

// What the stream must reach, from the file and from what libsndfile read
// of its header.
void LearnDeclaredEnd(SndfileStream* stream, const SF_INFO& format) {
  struct stat info;
  if (fstat(stream->fd, &info) != 0) return;
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);
  const int major = format.format & SF_FORMAT_TYPEMASK;
  // For MPEG audio libsndfile's length is a guess from the file's size
  // unless the file has a frame count; the MPEG plugin, ahead of this one,
  // checks that count.
  if (major != SF_FORMAT_MPEG && format.frames > 0 && format.frames < SF_COUNT_MAX) {
    stream->declared_frames = format.frames;
  }
  // Told by the container's own first bytes, whatever libsndfile calls its
  // format (WAVEX for an extensible WAV header, say).
  const KadexFile file{&stream->fd, ReadFileAt, file_size};
  stream->container_cut = KadexContainerIsCut(&file) != 0;
  if (major == SF_FORMAT_OGG) {
    stream->ogg = true;
    stream->ogg_end = FindOggEnd(stream->fd, file_size);
  }
}

bool EndedShort(const SndfileStream* stream) {
  return stream->container_cut || stream->frames_read < stream->declared_frames ||
         (stream->ogg && KadexOggEndedShort(&stream->ogg_end, stream->frames_read));
}

// libsndfile keeps the path in a buffer of its own and refuses one of 1024
// bytes or more; such a file goes to it as the descriptor opened here. A
// shorter path still goes by name, since libsndfile takes some formats
// without a header from the file's extension.
constexpr size_t kLibraryPathLimit = 1024;

SNDFILE* OpenWithLibrary(const std::string& path, int fd, SF_INFO* format) {
  if (path.size() < kLibraryPathLimit) return sf_open(path.c_str(), SFM_READ, format);
  return sf_open_fd(fd, SFM_READ, format, SF_FALSE);
}

void CloseStream(SndfileStream* stream) {
  if (stream->file != nullptr) sf_close(stream->file);
  if (stream->fd >= 0) close(stream->fd);
  delete stream;
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return g_extensions.c_str(); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  const std::string utf8 = kadex_plugin::Utf16ToUtf8(path);
  SndfileStream* stream = new (std::nothrow) SndfileStream;
  if (stream == nullptr) return 0;
  stream->fd = open(utf8.c_str(), O_RDONLY | O_CLOEXEC);
  if (stream->fd < 0) {
    CloseStream(stream);
    return 0;
  }
  SF_INFO format{};
  QuietStderr quiet;
  stream->file = OpenWithLibrary(utf8, stream->fd, &format);
  if (stream->file == nullptr || format.channels < 1 || format.samplerate < 1) {
    CloseStream(stream);
    return 0;
  }
  stream->channels = format.channels;
  stream->layout = LayoutFor(format.format, info->Bits == -32);
  stream->vorbis_order = UsesVorbisOrder(format.format);
  // About 64 Ki samples a block, and always at least one frame.
  stream->frames_per_block = std::max(1, 65536 / format.channels);
  const size_t samples = static_cast<size_t>(stream->frames_per_block) * format.channels;
  try {
    stream->block.resize(samples * BytesPerSample(stream->layout));
    if (stream->layout == Layout::kPcm8) stream->shorts.resize(samples);
    if (stream->layout == Layout::kPcm24) stream->ints.resize(samples);
    if (stream->layout == Layout::kLossyToPcm16) stream->floats.resize(samples);
    LearnDeclaredEnd(stream, format);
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
  sf_count_t frames;
  {
    QuietStderr quiet;
    frames = ReadBlock(stream);
  }
  stream->frames_read += frames;
  // A short read is the end of the file, or damage libsndfile can't get
  // past: the end only when the file's own length was reached.
  if (frames < stream->frames_per_block) {
    if (EndedShort(stream)) return KadexBlockFault(info, end);
    *end = 1;
  }
  info->DataPointer = stream->block.data();
  info->DataBytes = static_cast<uint32_t>(static_cast<size_t>(frames) * stream->channels *
                                          BytesPerSample(stream->layout));
  return info->DataBytes;
}

int32_t KADEX_CALL Close(StreamInfo* info) {
  QuietStderr quiet;
  return kadex_plugin::Close<SndfileStream, CloseStream>(info);
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(module, {GetSummary, GetExtensions, Open, Decode, Close, {}}, DescribeLibrary);
}
