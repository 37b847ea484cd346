// MPEG audio decoder plugin for kadex, on libmpg123.
//
// Layers I, II and III come out as 16-bit PCM from libmpg123's own integer
// synthesis, or as 32-bit float when the host asks for it, at the stream's
// own rate and channel count, with the encoder's delay and padding trimmed
// (libmpg123's gapless decoding). The host owns the sample buffer
// (BufferBytes nonzero), which mpg123_read fills.
#include <mpg123.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "kadex_plugin.h"
#include "plugin_support.h"

namespace {

// The host's buffer. 64 KiB holds whole frames of every layout here (2, 4
// or 8 bytes a frame), and keeps kadex's progress to one line per
// 64 KiB.
constexpr uint32_t kBufferBytes = 64 * 1024;

struct Mpg123Stream {
  mpg123_handle* handle = nullptr;
  int fd = -1;  // the input, which libmpg123 reads but leaves to us to close
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  bool ended = false;
  // The samples a frame count at the file's start declares (gapless), or -1
  // when there is none and libmpg123's length is only a guess.
  int64_t declared_frames = -1;
  int64_t frames_delivered = 0;
};

// Both strings are built once per load, from the layers the installed
// library decodes, and live until the library is unloaded.
kadex_plugin::String16 g_extensions;
kadex_plugin::String16 g_summary;
bool g_float_output = false;

void DescribeLibrary() {
  g_extensions.clear();
  const struct {
    mpg123_feature_set feature;
    const KadexChar* extension;
  } layers[] = {
      {MPG123_FEATURE_DECODE_LAYER3, KADEX_TEXT("*.mp3")},
      {MPG123_FEATURE_DECODE_LAYER2, KADEX_TEXT("*.mp2")},
      {MPG123_FEATURE_DECODE_LAYER1, KADEX_TEXT("*.mp1")},
  };
  for (const auto& layer : layers) {
    if (mpg123_feature(layer.feature) == 0) continue;
    if (!g_extensions.empty()) g_extensions += KADEX_TEXT(";");
    g_extensions += layer.extension;
  }
  g_float_output = mpg123_feature(MPG123_FEATURE_OUTPUT_FLOAT32) != 0;
  g_summary = g_float_output
                  ? KADEX_TEXT("MPEG audio decoder on libmpg123: 16-bit PCM, 32-bit float on request, gapless")
                  : KADEX_TEXT("MPEG audio decoder on libmpg123: 16-bit PCM, gapless");
}

// Allows `encoding` at every rate and channel count, so that the stream's
// own format is the one libmpg123 picks: with its native rate allowed it
// never resamples.
bool AllowEveryRate(mpg123_handle* handle, int encoding) {
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  if (mpg123_format_none(handle) != MPG123_OK) return false;
  for (size_t i = 0; i < count; ++i) {
    if (mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, encoding) != MPG123_OK) return false;
  }
  return true;
}

void DeleteHandle(mpg123_handle* handle, int fd) {
  mpg123_close(handle);
  mpg123_delete(handle);
  if (fd >= 0) KadexCloseDescriptor(fd);
}

void DeleteStream(Mpg123Stream* stream) {
  DeleteHandle(stream->handle, stream->fd);
  delete stream;
}

// Whether the file's first MPEG frame is an info frame that says how many
// frames follow: "Xing" or "Info" where a Layer III frame's data begins (the
// encoder's tag), or "VBRI" 32 bytes after the header.
bool DeclaresFrameCount(const KadexChar* path) {
  std::FILE* file = KadexOpenFile(path);
  if (file == nullptr) return false;
  unsigned char bytes[4096];
  size_t got = std::fread(bytes, 1, 10, file);
  long start = 0;
  // An ID3v2 tag first: 10 bytes, its size in 7-bit bytes, a footer of 10
  // more when flagged.
  if (got == 10 && std::memcmp(bytes, "ID3", 3) == 0) {
    start = 10 + (long{bytes[6] & 0x7F} << 21 | long{bytes[7] & 0x7F} << 14 | long{bytes[8] & 0x7F} << 7 |
                  long{bytes[9] & 0x7F});
    if ((bytes[5] & 0x10) != 0) start += 10;
  }
  got = std::fseek(file, start, SEEK_SET) == 0 ? std::fread(bytes, 1, sizeof bytes, file) : 0;
  std::fclose(file);
  for (size_t i = 0; i + 40 <= got; ++i) {
    const unsigned char* h = bytes + i;
    const int version = (h[1] >> 3) & 3;  // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
    const int layer = (h[1] >> 1) & 3;    // 1: Layer III
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || version == 1 || layer == 0 || (h[2] >> 4) == 15 ||
        ((h[2] >> 2) & 3) == 3) {
      continue;
    }
    if (layer != 1) return false;
    const bool mono = (h[3] >> 6) == 3;
    const size_t side_info = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const unsigned char* tag = h + 4 + side_info;
    return std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0 || std::memcmp(h + 36, "VBRI", 4) == 0;
  }
  return false;
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return g_extensions.c_str(); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  const bool want_float = info->Bits == -32 && g_float_output;
  const int encoding = want_float ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16;

  int error = MPG123_OK;
  mpg123_handle* handle = mpg123_new(nullptr, &error);
  if (handle == nullptr) return 0;
  // Opened here rather than by name in libmpg123, so that a Windows path
  // opens as the host gave it, in UTF-16.
  const int fd = KadexOpenDescriptor(path);
  // kadex's standard error is its own: libmpg123 says nothing there. Gapless
  // decoding is libmpg123's default; it is asked for all the same.
  if (mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0) != MPG123_OK ||
      !AllowEveryRate(handle, encoding) || fd < 0 || mpg123_open_fd(handle, fd) != MPG123_OK) {
    DeleteHandle(handle, fd);
    return 0;
  }
  // Reads up to the first frame: a file with none (not MPEG audio, empty,
  // cut short before it) is refused here.
  long rate = 0;
  int channels = 0;
  int got_encoding = 0;
  if (mpg123_getformat(handle, &rate, &channels, &got_encoding) != MPG123_OK || rate < 1 ||
      (channels != 1 && channels != 2) || got_encoding != encoding) {
    DeleteHandle(handle, fd);
    return 0;
  }
  // The format is fixed from here on: should a later frame change rate or
  // channel count, libmpg123 converts it to this one instead of switching.
  if (mpg123_format_none(handle) != MPG123_OK ||
      mpg123_format(handle, rate, channels == 2 ? MPG123_STEREO : MPG123_MONO, encoding) != MPG123_OK) {
    DeleteHandle(handle, fd);
    return 0;
  }
  Mpg123Stream* stream = new (std::nothrow) Mpg123Stream;
  if (stream == nullptr) {
    DeleteHandle(handle, fd);
    return 0;
  }
  stream->handle = handle;
  stream->fd = fd;
  stream->rate = rate;
  stream->channels = channels;
  stream->encoding = encoding;
  // With the frame count libmpg123 knows the exact length, the encoder's
  // delay and padding taken off.
  if (DeclaresFrameCount(path)) stream->declared_frames = mpg123_length(handle);
  return KadexOpened(info, stream, channels, want_float ? -32 : 16, static_cast<int32_t>(rate), kBufferBytes);
}

// True while the stream's format is still the one Open reported.
bool FormatUnchanged(const Mpg123Stream* stream) {
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  return mpg123_getformat(stream->handle, &rate, &channels, &encoding) == MPG123_OK &&
         rate == stream->rate && channels == stream->channels && encoding == stream->encoding;
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  Mpg123Stream* stream = kadex_plugin::StreamOf<Mpg123Stream>(info);
  if (stream == nullptr || buffer == nullptr || stream->ended) {
    *end = 1;
    return 0;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  bool fault = false;
  // Each pass either fills bytes or ends the stream, but for a format
  // notice, which libmpg123 gives once per change; the bound keeps a
  // library that gave nothing else from holding the host for ever.
  int idle_passes = 0;
  while (filled < kBufferBytes && !stream->ended) {
    size_t done = 0;
    const int result = mpg123_read(stream->handle, out + filled, kBufferBytes - filled, &done);
    filled += done;
    if (result == MPG123_OK) {
      idle_passes = done == 0 ? idle_passes + 1 : 0;
    } else if (result == MPG123_NEW_FORMAT) {
      // Pinned in Open; a format it could not convert to is a fault rather
      // than bytes handed on in another layout.
      if (!FormatUnchanged(stream)) fault = true;
      ++idle_passes;
    } else if (result == MPG123_DONE) {
      stream->ended = true;
    } else {
      // libmpg123 skips damaged frames with a warning it keeps to itself;
      // an error is damage it could not get past.
      fault = true;
    }
    if (idle_passes > 64) fault = true;
    if (fault) stream->ended = true;
  }
  const size_t frame_bytes = static_cast<size_t>(stream->channels) * (stream->encoding == MPG123_ENC_FLOAT_32 ? 4 : 2);
  stream->frames_delivered += static_cast<int64_t>(filled / frame_bytes);
  // A stream that says how long it is and ends short was cut or lost
  // frames to damage.
  if (stream->ended && stream->frames_delivered < stream->declared_frames) fault = true;
  if (fault) return KadexHostBufferFault(end);
  if (stream->ended) *end = 1;
  // The synthesis overshoots full scale on loud passages.
  if (stream->encoding == MPG123_ENC_FLOAT_32)
    KadexClampUnitSamples(reinterpret_cast<float*>(out), filled / sizeof(float));
  return static_cast<uint32_t>(filled);
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<Mpg123Stream, DeleteStream>, {}},
      DescribeLibrary);
}
