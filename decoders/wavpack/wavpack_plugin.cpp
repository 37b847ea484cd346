// WavPack decoder plugin for kadex, on libwavpack.
//
// The file is opened here (the UTF-16 path on Windows) and handed to
// libwavpack through reader callbacks. A hybrid file's correction file
// beside it (the same name with "c" after the extension, x.wv and x.wvc,
// in the extension's own case: X.WV and X.WVC) is opened with it, and the
// samples come out lossless; without it, the lossy part alone.
//
// Samples come out at the file's own container: 8-bit as WAV's unsigned
// bytes, 16, 24 packed in 3 bytes, 32; a file of floats as floats (scaled
// to -1.0..1.0 by libwavpack where the file stores another range, and
// clamped there); 32-bit float on request for integer files (the sample
// over 2^(bits-1)). The channels stay in the file's order.
//
// Faults (the fault signal, and kadex discards the output): every error
// libwavpack counts (a block whose checksum fails, a missing block, a
// damaged, cut or empty correction file), fewer samples than the file declares
// (a cut), and decoded samples whose MD5 signature isn't the one a lossless
// file carries (only files written with one pay for the check). A file
// libwavpack can't open is refused at Open.
#include <wavpack/wavpack.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kadex_plugin.h"
#include "md5.h"
#include "plugin_support.h"

namespace {

// Output per Decode: one write and one progress line per 64 KiB or so.
constexpr size_t kBlockBytes = 64 * 1024;

struct WavpackStream {
  std::FILE* wv = nullptr;
  std::FILE* wvc = nullptr;
  WavpackContext* context = nullptr;
  unsigned channels = 0;
  unsigned sample_bytes = 0;  // the file's container: 1 to 4 bytes
  bool float_file = false;
  bool want_float = false;   // integer samples delivered as floats
  int64_t total = -1;        // sample frames the file declares; -1: not known
  int64_t decoded = 0;
  uint32_t frames_per_block = 0;
  std::vector<int32_t> samples;      // what libwavpack unpacks, interleaved
  std::vector<unsigned char> block;  // what the host writes
  std::vector<unsigned char> native;  // the file's own bytes for the MD5, with floats requested
  bool check_md5 = false;
  kadex_plugin::Md5 md5;
  bool correction_unusable = false;  // a hybrid file's correction file that holds nothing
};

kadex_plugin::String16 g_summary;

// ---- Reader callbacks over a FILE ------------------------------------------

std::FILE* FileOf(void* id) { return static_cast<std::FILE*>(id); }

int32_t ReadBytes(void* id, void* data, int32_t bytes) {
  return bytes <= 0 ? 0 : static_cast<int32_t>(std::fread(data, 1, static_cast<size_t>(bytes), FileOf(id)));
}

int64_t GetPosition(void* id) { return KadexTellFile(FileOf(id)); }

int SetPositionAbsolute(void* id, int64_t position) { return KadexSeekFile(FileOf(id), position, SEEK_SET); }

int SetPositionRelative(void* id, int64_t delta, int whence) { return KadexSeekFile(FileOf(id), delta, whence); }

int PushBackByte(void* id, int c) { return std::ungetc(c, FileOf(id)); }

int64_t GetLength(void* id) {
  std::FILE* file = FileOf(id);
  const int64_t at = KadexTellFile(file);
  if (at < 0 || KadexSeekFile(file, 0, SEEK_END) != 0) return 0;
  const int64_t length = KadexTellFile(file);
  KadexSeekFile(file, at, SEEK_SET);
  return length < 0 ? 0 : length;
}

// A pipe can't tell its position; a file can.
int CanSeek(void* id) { return KadexTellFile(FileOf(id)) >= 0; }

WavpackStreamReader64 g_reader = {ReadBytes,   nullptr,   GetPosition, SetPositionAbsolute, SetPositionRelative,
                                  PushBackByte, GetLength, CanSeek,     nullptr,             nullptr};

// ---- Samples ---------------------------------------------------------------

// The file's own little-endian bytes; 8-bit as WAV's unsigned bytes,
// centred on 128. Floats arrive as their bit patterns.
void PackNative(const int32_t* in, size_t n, unsigned bytes, unsigned char* out) {
  switch (bytes) {
    case 1:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i] + 128);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) {
        const uint16_t v = static_cast<uint16_t>(in[i]);
        std::memcpy(out + 2 * i, &v, 2);
      }
      break;
    case 3:
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = static_cast<uint32_t>(in[i]);
        out[3 * i] = static_cast<unsigned char>(v);
        out[3 * i + 1] = static_cast<unsigned char>(v >> 8);
        out[3 * i + 2] = static_cast<unsigned char>(v >> 16);
      }
      break;
    default:
      std::memcpy(out, in, n * 4);
      break;
  }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are stored as WAV lays them");

// An integer sample over 2^(bits-1): a power of two, exact up to 24 bits,
// never outside -1.0..1.0.
void PackFloats(const int32_t* in, size_t n, unsigned bytes, unsigned char* out) {
  const float scale = 1.0f / static_cast<float>(uint64_t{1} << (8 * bytes - 1));
  float* samples = reinterpret_cast<float*>(out);
  for (size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(in[i]) * scale;
}

void DeleteStream(WavpackStream* stream) {
  if (stream->context != nullptr) WavpackCloseFile(stream->context);
  if (stream->wv != nullptr) std::fclose(stream->wv);
  if (stream->wvc != nullptr) std::fclose(stream->wvc);
  delete stream;
}

// The correction file's name: the input's with "c" after an extension
// ".wv", in the case of the extension's last letter; empty for an input
// named otherwise.
kadex_plugin::String16 CorrectionPath(const KadexChar* path) {
  kadex_plugin::String16 name = path;
  const size_t n = name.size();
  auto lower = [](KadexChar c) { return c >= 'A' && c <= 'Z' ? static_cast<KadexChar>(c + ('a' - 'A')) : c; };
  if (n < 3 || name[n - 3] != '.' || lower(name[n - 2]) != 'w' || lower(name[n - 1]) != 'v') return {};
  name.push_back(name[n - 1] == 'V' ? KADEX_TEXT('C') : KADEX_TEXT('c'));
  return name;
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return KADEX_TEXT("*.wv"); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  WavpackStream* stream = new (std::nothrow) WavpackStream;
  if (stream == nullptr) return 0;
  stream->wv = KadexOpenFile(path);
  if (stream->wv == nullptr) {
    DeleteStream(stream);
    return 0;
  }
  try {
    const kadex_plugin::String16 correction = CorrectionPath(path);
    if (!correction.empty()) stream->wvc = KadexOpenFile(correction.c_str());
  } catch (const std::bad_alloc&) {
    DeleteStream(stream);
    return 0;
  }
  char error[80] = {};
  // Floats stored in another range than -1.0..1.0 are scaled into it.
  const int flags = OPEN_NORMALIZE | (stream->wvc != nullptr ? OPEN_WVC : 0);
  stream->context = WavpackOpenFileInputEx64(&g_reader, stream->wv, stream->wvc, error, flags, 0);
  if (stream->context == nullptr) {
    DeleteStream(stream);
    return 0;
  }
  WavpackContext* context = stream->context;
  const int mode = WavpackGetMode(context);
  const int channels = WavpackGetNumChannels(context);
  const int bytes = WavpackGetBytesPerSample(context);
  const uint32_t rate = WavpackGetSampleRate(context);
  stream->float_file = (mode & MODE_FLOAT) != 0;
  // libwavpack takes an empty correction file for none and decodes the
  // lossy part; it is one cut to nothing, and reported as any cut one is.
  stream->correction_unusable =
      stream->wvc != nullptr && (mode & MODE_HYBRID) != 0 && (mode & MODE_WVC) == 0;
  if (channels < 1 || bytes < 1 || bytes > 4 || (stream->float_file && bytes != 4) || rate < 1 ||
      rate > INT32_MAX) {
    DeleteStream(stream);
    return 0;
  }
  stream->channels = static_cast<unsigned>(channels);
  stream->sample_bytes = static_cast<unsigned>(bytes);
  stream->want_float = info->Bits == -32 && !stream->float_file;
  stream->total = WavpackGetNumSamples64(context);
  // The signature is of the samples the file was made from: only a
  // lossless decode has them, and scaled floats are no longer them.
  stream->check_md5 = (mode & MODE_MD5) != 0 && (mode & MODE_LOSSLESS) != 0 &&
                      (!stream->float_file || WavpackGetFloatNormExp(context) == 127);
  const unsigned out_bytes = stream->want_float ? 4 : stream->sample_bytes;
  const size_t frame_bytes = static_cast<size_t>(stream->channels) * out_bytes;
  const size_t frames = kBlockBytes / frame_bytes > 0 ? kBlockBytes / frame_bytes : 1;
  stream->frames_per_block = static_cast<uint32_t>(frames);
  try {
    stream->samples.resize(frames * stream->channels);
    stream->block.resize(frames * frame_bytes);
    if (stream->want_float && stream->check_md5)
      stream->native.resize(frames * stream->channels * stream->sample_bytes);
  } catch (const std::bad_alloc&) {
    DeleteStream(stream);
    return 0;
  }
  return KadexOpened(info, stream, channels,
                     stream->want_float || stream->float_file ? -32 : static_cast<int32_t>(8 * bytes),
                     static_cast<int32_t>(rate), 0);
}

uint32_t KADEX_CALL Decode(void* /*buffer*/, StreamInfo* info, int32_t* end) {
  WavpackStream* stream = kadex_plugin::StreamOf<WavpackStream>(info);
  if (stream == nullptr || stream->correction_unusable) return KadexBlockFault(info, end);
  const uint32_t frames = WavpackUnpackSamples(stream->context, stream->samples.data(), stream->frames_per_block);
  if (WavpackGetNumErrors(stream->context) != 0) return KadexBlockFault(info, end);
  stream->decoded += frames;
  const size_t n = static_cast<size_t>(frames) * stream->channels;
  const int32_t* samples = stream->samples.data();
  unsigned char* out = stream->block.data();
  if (stream->want_float) {
    if (stream->check_md5) {
      PackNative(samples, n, stream->sample_bytes, stream->native.data());
      stream->md5.Update(stream->native.data(), n * stream->sample_bytes);
    }
    PackFloats(samples, n, stream->sample_bytes, out);
  } else {
    PackNative(samples, n, stream->sample_bytes, out);
    if (stream->check_md5) stream->md5.Update(out, n * stream->sample_bytes);
    if (stream->float_file) KadexClampUnitSamples(reinterpret_cast<float*>(out), n);
  }
  if (frames == 0) {
    // libwavpack ends a cut file quietly; only the length the file
    // declares tells.
    if (stream->total >= 0 && stream->decoded < stream->total) return KadexBlockFault(info, end);
    unsigned char stored[16];
    if (stream->check_md5 && WavpackGetMD5Sum(stream->context, stored)) {
      unsigned char digest[16];
      stream->md5.Final(digest);
      if (std::memcmp(digest, stored, sizeof digest) != 0) return KadexBlockFault(info, end);
    }
    *end = 1;
  }
  info->DataPointer = out;
  info->DataBytes = static_cast<uint32_t>(n * (stream->want_float ? 4 : stream->sample_bytes));
  return info->DataBytes;
}

void DescribeLibrary() {
  g_summary = KADEX_TEXT("WavPack decoder on libwavpack ") +
              kadex_plugin::Ascii16(WavpackGetLibraryVersionString()) +
              KADEX_TEXT(": PCM at the file's own depth (8, 16, 24 or 32 bits) or float, hybrid files lossless "
                         "with their correction file, 32-bit float on request");
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<WavpackStream, DeleteStream>, {}},
      DescribeLibrary);
}
