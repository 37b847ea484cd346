/* What the bundled decoder plugins share beyond the plugin header, in plain
 * C for the C plugin and the C++ ones alike: string literals in the host's
 * text type, the host's UTF-16 path in UTF-8 and the input opened the way
 * each target can, the stream state kept in StreamInfo.Reserved1, the end
 * of Open and all of Close, the fault signal, the float range, Vorbis
 * channel order, and the export. plugin_support.h puts the C++
 * conveniences on top of this.
 *
 * Nothing here needs more than the C library: 30-ffmpeg, C++ linked without
 * its runtime, takes it all the same. */
#ifndef KADEX_PLUGIN_SUPPORT_C_H
#define KADEX_PLUGIN_SUPPORT_C_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "kadex_plugin.h"

/* A string literal in the host's text type (wchar_t on Windows, char16_t
 * elsewhere). */
#ifdef _WIN32
#define KADEX_TEXT(s) L##s
#else
#define KADEX_TEXT(s) u##s
#endif

/* ---- Text ---------------------------------------------------------------- */

/* `prefix` and then the host's UTF-16 `in` spelled in UTF-8, zero-terminated,
 * in memory from malloc (the caller frees it); null when memory runs out.
 * An unpaired surrogate can't be spelled in UTF-8; it becomes U+FFFD, and
 * opening the path then fails on a missing file. */
static inline char* KadexUtf8WithPrefix(const char* prefix, const KadexChar* in) {
  const size_t prefix_bytes = strlen(prefix);
  size_t bytes = prefix_bytes + 1;
  for (size_t i = 0; in[i] != 0; ++i) {
    const uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  char* out = (char*)malloc(bytes);
  if (out == NULL) return NULL;
  memcpy(out, prefix, prefix_bytes);
  unsigned char* o = (unsigned char*)(out + prefix_bytes);
  for (size_t i = 0; in[i] != 0; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      *o++ = (unsigned char)c;
    } else if (c < 0x800) {
      *o++ = (unsigned char)(0xC0 | (c >> 6));
      *o++ = (unsigned char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = (unsigned char)(0xE0 | (c >> 12));
      *o++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
      *o++ = (unsigned char)(0x80 | (c & 0x3F));
    } else {
      *o++ = (unsigned char)(0xF0 | (c >> 18));
      *o++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
      *o++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
      *o++ = (unsigned char)(0x80 | (c & 0x3F));
    }
  }
  *o = 0;
  return out;
}

/* ---- Opening the input ----------------------------------------------------
 * Windows opens the UTF-16 path itself, so every name the host can pass
 * opens (a narrow path would go through the ANSI code page); POSIX spells it
 * in UTF-8, the file names' convention there. */

/* Null when it can't be opened. */
static inline FILE* KadexOpenFile(const KadexChar* path) {
#ifdef _WIN32
  return _wfopen(path, L"rb");
#else
  char* utf8 = KadexUtf8WithPrefix("", path);
  FILE* file = utf8 != NULL ? fopen(utf8, "rbe") : NULL;
  free(utf8);
  return file;
#endif
}

/* The same as a descriptor, for libraries that read one; -1 on failure. */
static inline int KadexOpenDescriptor(const KadexChar* path) {
#ifdef _WIN32
  return _wopen(path, _O_RDONLY | _O_BINARY);
#else
  char* utf8 = KadexUtf8WithPrefix("", path);
  const int fd = utf8 != NULL ? open(utf8, O_RDONLY | O_CLOEXEC) : -1;
  free(utf8);
  return fd;
#endif
}

static inline void KadexCloseDescriptor(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
}

/* 64-bit positions on both targets (a 32-bit long stops at 2 GiB). */
static inline int KadexSeekFile(FILE* file, int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(file, offset, whence);
#else
  return fseeko(file, (off_t)offset, whence);
#endif
}

static inline int64_t KadexTellFile(FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return ftello(file);
#endif
}

/* ---- The stream ----------------------------------------------------------
 * The host never touches Reserved1, so a plugin's stream state lives there:
 * no globals, and any number of streams can be open at once. */

static inline void* KadexStreamOf(const StreamInfo* info) {
  void* stream;
  memcpy(&stream, info->Reserved1, sizeof stream);
  return stream;
}

static inline void KadexSetStream(StreamInfo* info, void* stream) {
  memcpy(info->Reserved1, &stream, sizeof stream);
}

/* What Open returns once `stream` is open: the format the host reads, no
 * block yet, and the stream kept. buffer_bytes 0 asks for plugin-block
 * mode. */
static inline int32_t KadexOpened(StreamInfo* info, void* stream, int32_t channels, int32_t bits,
                                  int32_t sample_rate, uint32_t buffer_bytes) {
  info->Channels = channels;
  info->Bits = bits;
  info->SampleRate = sample_rate;
  info->BufferBytes = buffer_bytes;
  info->DataPointer = NULL;
  info->DataBytes = 0;
  KadexSetStream(info, stream);
  return 1;
}

/* Close, for a plugin whose stream `delete_stream` frees whole. */
static inline int32_t KadexCloseStream(StreamInfo* info, void (*delete_stream)(void* stream)) {
  void* stream = KadexStreamOf(info);
  if (stream == NULL) return 0;
  delete_stream(stream);
  KadexSetStream(info, NULL);
  return 1;
}

/* ---- The fault signal -----------------------------------------------------
 * A stream that breaks off in the middle (a decoder error, a file cut short
 * of the length it declares) is reported through the checks the host makes
 * of every block, and the host then discards the conversion. What Decode
 * returns then: */

/* Host-buffer mode: a count above every buffer. */
static inline uint32_t KadexHostBufferFault(int32_t* end) {
  *end = 1;
  return KADEX_DECODE_FAULT;
}

/* Plugin-block mode: a null block that claims bytes. */
static inline uint32_t KadexBlockFault(StreamInfo* info, int32_t* end) {
  *end = 1;
  info->DataPointer = NULL;
  info->DataBytes = KADEX_DECODE_FAULT;
  return 0;
}

/* ---- Samples ------------------------------------------------------------- */

/* The host's range for floats is -1.0..1.0, and lossy decoders overshoot
 * full scale on loud passages. NaN can't come from them, but becomes 0 all
 * the same. */
static inline float KadexClampUnit(float v) {
  return isnan(v) ? 0.0f : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
}

static inline void KadexClampUnitSamples(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) samples[i] = KadexClampUnit(samples[i]);
}

/* Vorbis and Opus order the channels of 3 to 8 channel streams their own
 * way (front left, centre, front right, ...); a WAV file without a channel
 * mask is read in the standard speaker order (front left, front right,
 * centre, LFE, ...). Puts the channels of each frame in WAV order, in
 * place. */
static inline void KadexVorbisOrderToWav(unsigned char* samples, size_t frames, int channels,
                                         size_t sample_bytes) {
  /* For each count, the source channel that goes to each WAV position. Four
   * channels are the same in both. */
  static const unsigned char kWavOrder[9][8] = {
      {0}, {0}, {0, 1},
      {0, 2, 1},
      {0, 1, 2, 3},
      {0, 2, 1, 3, 4},
      {0, 2, 1, 5, 3, 4},
      {0, 2, 1, 6, 5, 3, 4},
      {0, 2, 1, 7, 5, 6, 3, 4},
  };
  if (channels < 3 || channels > 8 || channels == 4) return;
  unsigned char frame[8 * 4];
  const size_t frame_bytes = (size_t)channels * sample_bytes;
  for (size_t f = 0; f < frames; ++f) {
    unsigned char* at = samples + f * frame_bytes;
    memcpy(frame, at, frame_bytes);
    for (int k = 0; k < channels; ++k)
      memcpy(at + k * sample_bytes, frame + kWavOrder[channels][k] * sample_bytes, sample_bytes);
  }
}

/* ---- The export ----------------------------------------------------------
 * Fills the host's table from the plugin's own; what ZorvikModules returns:
 *   KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
 *     static const DecoderModule functions = {GetSummary, GetExtensions, Open, Decode, Close, {NULL, NULL}};
 *     return KadexFillModule(module, &functions);
 *   } */
static inline int32_t KadexFillModule(DecoderModule* module, const DecoderModule* functions) {
  if (module == NULL) return 0;
  *module = *functions;
  module->Reserved[0] = NULL;
  module->Reserved[1] = NULL;
  return 1;
}

#endif /* KADEX_PLUGIN_SUPPORT_C_H */
