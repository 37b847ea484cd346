/* Ogg Vorbis decoder plugin for kadex, on stb_vorbis.
 *
 * Delivers 16-bit integer samples, or 32-bit float samples when the host
 * asks for them (Bits = -32 before Open), into the host's buffer. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kadex_plugin.h"
#include "ogg_end.h"

#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

#ifdef _WIN32
#define TEXT16(s) L##s
#else
#define TEXT16(s) u##s
#endif

/* Frames per block. The host buffer is sized for floats, so one size serves
 * both sample formats. */
enum { kFramesPerBlock = 4096 };

/* Vorbis orders the channels of 3 to 8 channel streams its own way (front
 * left, centre, front right, ...); a WAV file without a channel mask is read
 * in the standard speaker order (front left, front right, centre, LFE, ...).
 * For each count, the Vorbis channel that goes to each WAV position. */
static const unsigned char kWavOrder[9][8] = {
    {0}, {0}, {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

/* Puts the channels of each frame into WAV order, in place. */
static void ReorderChannels(unsigned char* samples, int frames, int channels, size_t sample_bytes) {
  if (channels < 3 || channels > 8 || channels == 4) return;
  unsigned char frame[8 * sizeof(float)];
  const size_t frame_bytes = (size_t)channels * sample_bytes;
  for (int f = 0; f < frames; ++f) {
    unsigned char* at = samples + (size_t)f * frame_bytes;
    memcpy(frame, at, frame_bytes);
    for (int k = 0; k < channels; ++k)
      memcpy(at + k * sample_bytes, frame + kWavOrder[channels][k] * sample_bytes, sample_bytes);
  }
}

typedef struct VorbisStream {
  stb_vorbis* decoder;
  int channels;
  int want_float;
  OggEnd end;  /* where the file says its stream ends */
  int64_t frames_delivered;
} VorbisStream;

/* The host never touches Reserved1, so the stream's state lives there: no
 * globals, and any number of streams can be open at once. */
static VorbisStream* StreamOf(const StreamInfo* info) {
  VorbisStream* stream;
  memcpy(&stream, info->Reserved1, sizeof stream);
  return stream;
}

static void SetStream(StreamInfo* info, VorbisStream* stream) {
  memcpy(info->Reserved1, &stream, sizeof stream);
}

#ifndef _WIN32
/* UTF-16 to UTF-8, for fopen. Unpaired surrogates become U+FFFD; such a
 * name can't be spelled in UTF-8, so the open then simply fails. */
static char* Utf16ToUtf8(const KadexChar* in) {
  size_t units = 0;
  while (in[units] != 0) ++units;
  char* out = malloc(units * 3 + 1);
  if (out == NULL) return NULL;
  size_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out[n++] = (char)c;
    } else if (c < 0x800) {
      out[n++] = (char)(0xC0 | (c >> 6));
      out[n++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[n++] = (char)(0xE0 | (c >> 12));
      out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[n++] = (char)(0x80 | (c & 0x3F));
    } else {
      out[n++] = (char)(0xF0 | (c >> 18));
      out[n++] = (char)(0x80 | ((c >> 12) & 0x3F));
      out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[n++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[n] = 0;
  return out;
}
#endif

static FILE* OpenInput(const KadexChar* path) {
#ifdef _WIN32
  return _wfopen(path, L"rb");
#else
  char* utf8 = Utf16ToUtf8(path);
  if (utf8 == NULL) return NULL;
  FILE* file = fopen(utf8, "rb");
  free(utf8);
  return file;
#endif
}

/* Where the stream in `file` ends, read from its first and last pages; the
 * file is left at its start. stb_vorbis says nothing of a file cut short:
 * it just runs out of pages. */
static OggEnd FindEnd(FILE* file) {
  OggEnd end = {0, 0, 0};
  unsigned char* head = malloc(65536);
  unsigned char* tail = malloc(KADEX_OGG_MAX_PAGE);
  if (head != NULL && tail != NULL && fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    const long tail_start = size > KADEX_OGG_MAX_PAGE ? size - KADEX_OGG_MAX_PAGE : 0;
    size_t tail_length = 0;
    if (size >= 0 && fseek(file, tail_start, SEEK_SET) == 0) tail_length = fread(tail, 1, KADEX_OGG_MAX_PAGE, file);
    const size_t head_length = fseek(file, 0, SEEK_SET) == 0 ? fread(head, 1, 65536, file) : 0;
    end = KadexOggFindEnd(head, head_length, tail, tail_length);
  }
  free(head);
  free(tail);
  fseek(file, 0, SEEK_SET);
  return end;
}

static const KadexChar* KADEX_CALL GetSummary(void) {
  return TEXT16("Ogg Vorbis decoder (stb_vorbis 1.22): 16-bit PCM, or 32-bit float on request");
}

static const KadexChar* KADEX_CALL GetExtensions(void) {
  return TEXT16("*.ogg;*.oga");
}

static int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == NULL || info == NULL) return 0;
  FILE* file = OpenInput(path);
  if (file == NULL) return 0;
  const OggEnd end = FindEnd(file);
  int error = 0;
  /* From here on the decoder owns the file and closes it, on failure too. */
  stb_vorbis* decoder = stb_vorbis_open_file(file, 1, &error, NULL);
  if (decoder == NULL) return 0;

  stb_vorbis_info format = stb_vorbis_get_info(decoder);
  VorbisStream* stream = malloc(sizeof *stream);
  if (stream == NULL || format.channels < 1 || format.sample_rate < 1 ||
      format.sample_rate > INT32_MAX) {
    free(stream);
    stb_vorbis_close(decoder);
    return 0;
  }
  stream->decoder = decoder;
  stream->channels = format.channels;
  stream->want_float = info->Bits == -32;
  stream->end = end;
  stream->frames_delivered = 0;

  info->Channels = format.channels;
  info->Bits = stream->want_float ? -32 : 16;
  info->SampleRate = (int32_t)format.sample_rate;
  info->BufferBytes = (uint32_t)(kFramesPerBlock * format.channels * (int)sizeof(float));
  SetStream(info, stream);
  return 1;
}

static uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  VorbisStream* stream = StreamOf(info);
  if (stream == NULL || buffer == NULL) {
    *end = 1;
    return 0;
  }
  const int channels = stream->channels;
  int frames;
  size_t bytes_per_sample;
  if (stream->want_float) {
    float* samples = buffer;
    frames = stb_vorbis_get_samples_float_interleaved(stream->decoder, channels, samples,
                                                      kFramesPerBlock * channels);
    /* A lossy decoder overshoots full scale now and then; the WAV float
     * range is -1.0 to 1.0. */
    for (int i = 0; i < frames * channels; ++i) {
      float v = samples[i];
      if (v > 1.0f) v = 1.0f;
      else if (v < -1.0f) v = -1.0f;
      else if (isnan(v)) v = 0.0f;
      samples[i] = v;
    }
    bytes_per_sample = sizeof(float);
  } else {
    frames = stb_vorbis_get_samples_short_interleaved(stream->decoder, channels, buffer,
                                                      kFramesPerBlock * channels);
    bytes_per_sample = sizeof(short);
  }
  if (frames < 0) frames = 0;
  stream->frames_delivered += frames;
  /* A short block is the end of the stream, or damage that the decoder
   * can't get past: the end only where the file's last page says. Damage
   * it resynchronised past in the middle may cost some audio; up to a page
   * of it is let go. */
  if (frames < kFramesPerBlock) {
    *end = 1;
    if (KadexOggEndedShort(&stream->end, stream->frames_delivered)) return KADEX_DECODE_FAULT;
  }
  ReorderChannels(buffer, frames, channels, bytes_per_sample);
  return (uint32_t)((size_t)frames * (size_t)channels * bytes_per_sample);
}

static int32_t KADEX_CALL Close(StreamInfo* info) {
  VorbisStream* stream = StreamOf(info);
  if (stream == NULL) return 0;
  stb_vorbis_close(stream->decoder);
  free(stream);
  SetStream(info, NULL);
  return 1;
}

KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  if (module == NULL) return 0;
  module->GetSummary = GetSummary;
  module->GetExtensions = GetExtensions;
  module->Open = Open;
  module->Decode = Decode;
  module->Close = Close;
  module->Reserved[0] = NULL;
  module->Reserved[1] = NULL;
  return 1;
}
