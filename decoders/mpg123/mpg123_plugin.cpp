// MPEG audio decoder plugin for kadex, on libmpg123.
//
// Layers I, II and III come out as 16-bit PCM from libmpg123's own integer
// synthesis, or as 32-bit float when the host asks for it, at the stream's
// own rate and channel count, with the encoder's delay and padding trimmed
// (libmpg123's gapless decoding). The host owns the sample buffer
// (BufferBytes nonzero), which mpg123_read fills.
#include <mpg123.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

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
  if (fd >= 0) kadex_plugin::CloseDescriptor(fd);
}

void ClampFloats(unsigned char* block, size_t bytes) {
  float* samples = reinterpret_cast<float*>(block);
  const size_t n = bytes / sizeof(float);
  for (size_t i = 0; i < n; ++i) {
    const float v = samples[i];
    // The synthesis overshoots full scale on loud passages; NaN can't come
    // from it, but would be a breach of the host's range all the same.
    samples[i] = std::isnan(v) ? 0.0f : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
  }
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
  const int fd = kadex_plugin::OpenDescriptor(path);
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
  info->Channels = channels;
  info->Bits = want_float ? -32 : 16;
  info->SampleRate = static_cast<int32_t>(rate);
  info->BufferBytes = kBufferBytes;
  info->DataPointer = nullptr;
  info->DataBytes = 0;
  kadex_plugin::SetStream(info, stream);
  return 1;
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
      // Pinned in Open; a format it could not convert to ends the stream
      // rather than hand on bytes in another layout.
      if (!FormatUnchanged(stream)) stream->ended = true;
      ++idle_passes;
    } else {
      // MPG123_DONE at the end of the data, or an error libmpg123 could not
      // skip past: what was decoded stands, and the stream ends.
      stream->ended = true;
    }
    if (idle_passes > 64) stream->ended = true;
  }
  if (stream->encoding == MPG123_ENC_FLOAT_32) ClampFloats(out, filled);
  if (stream->ended) *end = 1;
  return static_cast<uint32_t>(filled);
}

int32_t KADEX_CALL Close(StreamInfo* info) {
  Mpg123Stream* stream = kadex_plugin::StreamOf<Mpg123Stream>(info);
  if (stream == nullptr) return 0;
  DeleteHandle(stream->handle, stream->fd);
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
