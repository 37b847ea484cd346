// Audio file decoder plugin for kadex, on libsndfile (Linux only).
//
// Integer PCM sources come out at their own depth (8-bit widened to 16,
// 20-bit to 24), floating-point sources as 32-bit float, lossy sources as
// 16-bit PCM, and everything as 32-bit float when the host asks for it.
// The plugin owns its sample blocks (BufferBytes 0).
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kadex_plugin.h"
#include "plugin_support.h"

namespace {

// How one source's samples are read and laid out in the blocks.
enum class Layout {
  kPcm16,         // sf_readf_short, 2 bytes a sample
  kPcm24,         // sf_readf_int, packed into 3 bytes a sample
  kPcm32,         // sf_readf_int, 4 bytes a sample
  kFloat,         // sf_readf_float, clamped to -1.0..1.0
  kLossyToPcm16,  // sf_readf_float, rounded and clipped to 16 bits
};

struct SndfileStream {
  SNDFILE* file = nullptr;
  int channels = 0;
  Layout layout = Layout::kPcm16;
  sf_count_t frames_per_block = 0;
  bool vorbis_order = false;         // channels come in Vorbis order
  std::vector<unsigned char> block;  // what DataPointer names
  std::vector<int32_t> ints;         // read buffer for 24-bit packing
  std::vector<float> floats;         // read buffer for lossy sources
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

std::u16string Ascii16(const char* s) {
  std::u16string out;
  for (; *s != 0; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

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
std::u16string g_extensions;
std::u16string g_summary;

void DescribeLibrary() {
  g_extensions.clear();
  for (const ExtensionRule& rule : kExtensionRules) {
    if (!LibraryKnows(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR, rule.major)) continue;
    if (rule.subtype != 0 &&
        !LibraryKnows(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE, rule.subtype))
      continue;
    if (!g_extensions.empty()) g_extensions += u";";
    g_extensions += u"*";
    g_extensions += Ascii16(rule.extension);
  }
  g_summary = u"Audio file decoder on " + Ascii16(sf_version_string()) +
              u": PCM at the file's own depth, 16-bit for lossy codecs, 32-bit float on request";
}

Layout LayoutFor(int format, bool want_float) {
  if (want_float) return Layout::kFloat;
  switch (format & SF_FORMAT_SUBMASK) {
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
    case Layout::kPcm24: return 24;
    case Layout::kPcm32: return 32;
    case Layout::kFloat: return -32;
    default: return 16;
  }
}

size_t BytesPerSample(Layout layout) {
  switch (layout) {
    case Layout::kPcm24: return 3;
    case Layout::kPcm32:
    case Layout::kFloat: return 4;
    default: return 2;
  }
}

float ClampUnit(float v) {
  if (v > 1.0f) return 1.0f;
  if (v < -1.0f) return -1.0f;
  if (std::isnan(v)) return 0.0f;
  return v;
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
// their own way (front left, centre, front right, ...), and libsndfile hands
// them on so; a WAV file without a channel mask is read in the standard
// speaker order (front left, front right, centre, LFE, ...). For each count,
// the source channel that goes to each WAV position.
constexpr unsigned char kWavOrder[9][8] = {
    {0}, {0}, {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

bool UsesVorbisOrder(int format) {
  const int codec = format & SF_FORMAT_SUBMASK;
  return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
         (codec == SF_FORMAT_VORBIS || codec == SF_FORMAT_OPUS);
}

void ReorderChannels(unsigned char* samples, sf_count_t frames, int channels, size_t sample_bytes) {
  if (channels < 3 || channels > 8 || channels == 4) return;
  unsigned char frame[8 * 4];
  const size_t frame_bytes = channels * sample_bytes;
  for (sf_count_t f = 0; f < frames; ++f) {
    unsigned char* at = samples + f * frame_bytes;
    std::memcpy(frame, at, frame_bytes);
    for (int k = 0; k < channels; ++k)
      std::memcpy(at + k * sample_bytes, frame + kWavOrder[channels][k] * sample_bytes, sample_bytes);
  }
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
      for (size_t i = 0; i < n; ++i) floats[i] = ClampUnit(floats[i]);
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
    ReorderChannels(out, got, stream->channels, BytesPerSample(stream->layout));
  return got;
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return g_extensions.c_str(); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  const std::string utf8 = kadex_plugin::Utf16ToUtf8(path);
  SF_INFO format{};
  QuietStderr quiet;
  SNDFILE* file = sf_open(utf8.c_str(), SFM_READ, &format);
  if (file == nullptr) return 0;
  if (format.channels < 1 || format.samplerate < 1) {
    sf_close(file);
    return 0;
  }
  SndfileStream* stream = new (std::nothrow) SndfileStream;
  if (stream == nullptr) {
    sf_close(file);
    return 0;
  }
  stream->file = file;
  stream->channels = format.channels;
  stream->layout = LayoutFor(format.format, info->Bits == -32);
  stream->vorbis_order = UsesVorbisOrder(format.format);
  // About 64 Ki samples a block, and always at least one frame.
  stream->frames_per_block = std::max(1, 65536 / format.channels);
  const size_t samples = static_cast<size_t>(stream->frames_per_block) * format.channels;
  try {
    stream->block.resize(samples * BytesPerSample(stream->layout));
    if (stream->layout == Layout::kPcm24) stream->ints.resize(samples);
    if (stream->layout == Layout::kLossyToPcm16) stream->floats.resize(samples);
  } catch (const std::bad_alloc&) {
    sf_close(file);
    delete stream;
    return 0;
  }
  info->Channels = format.channels;
  info->Bits = BitsFor(stream->layout);
  info->SampleRate = format.samplerate;
  info->BufferBytes = 0;
  info->DataPointer = nullptr;
  info->DataBytes = 0;
  kadex_plugin::SetStream(info, stream);
  return 1;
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
  // A short read is the end of the file, or damage libsndfile can't get
  // past; either way the stream ends here.
  if (frames < stream->frames_per_block) *end = 1;
  info->DataPointer = stream->block.data();
  info->DataBytes = static_cast<uint32_t>(static_cast<size_t>(frames) * stream->channels *
                                          BytesPerSample(stream->layout));
  return info->DataBytes;
}

int32_t KADEX_CALL Close(StreamInfo* info) {
  SndfileStream* stream = kadex_plugin::StreamOf<SndfileStream>(info);
  if (stream == nullptr) return 0;
  {
    QuietStderr quiet;
    sf_close(stream->file);
  }
  delete stream;
  kadex_plugin::SetStream(info, nullptr);
  return 1;
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  if (module == nullptr) return 0;
  try {
    DescribeLibrary();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  module->GetSummary = GetSummary;
  module->GetExtensions = GetExtensions;
  module->Open = Open;
  module->Decode = Decode;
  module->Close = Close;
  module->Reserved[0] = nullptr;
  module->Reserved[1] = nullptr;
  return 1;
}
