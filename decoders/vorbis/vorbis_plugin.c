/* Ogg Vorbis decoder plugin for kadex, on stb_vorbis.
 *
 * Delivers 16-bit integer samples, or 32-bit float samples when the host
 * asks for them (Bits = -32 before Open), into the host's buffer. */
#include <stdio.h>
#include <stdlib.h>

#include "kadex_plugin.h"
#include "ogg_end.h"
#include "plugin_support_c.h"

#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

/* Frames per block. The host buffer is sized for floats, so one size serves
 * both sample formats. */
enum { kFramesPerBlock = 4096 };

typedef struct VorbisStream {
  stb_vorbis* decoder;
  int channels;
  int want_float;
  OggEnd end;  /* where the file says its stream ends */
  int64_t frames_delivered;
} VorbisStream;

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
  return KADEX_TEXT("Ogg Vorbis decoder (stb_vorbis 1.22): 16-bit PCM, or 32-bit float on request");
}

static const KadexChar* KADEX_CALL GetExtensions(void) {
  return KADEX_TEXT("*.ogg;*.oga");
}

static int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == NULL || info == NULL) return 0;
  FILE* file = KadexOpenFile(path);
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

  return KadexOpened(info, stream, format.channels, stream->want_float ? -32 : 16, (int32_t)format.sample_rate,
                     (uint32_t)(kFramesPerBlock * format.channels * (int)sizeof(float)));
}

static uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  VorbisStream* stream = KadexStreamOf(info);
  if (stream == NULL || buffer == NULL) {
    *end = 1;
    return 0;
  }
  const int channels = stream->channels;
  int frames;
  size_t bytes_per_sample;
  if (stream->want_float) {
    frames = stb_vorbis_get_samples_float_interleaved(stream->decoder, channels, buffer,
                                                      kFramesPerBlock * channels);
    bytes_per_sample = sizeof(float);
  } else {
    frames = stb_vorbis_get_samples_short_interleaved(stream->decoder, channels, buffer,
                                                      kFramesPerBlock * channels);
    bytes_per_sample = sizeof(short);
  }
  if (frames < 0) frames = 0;
  const size_t samples = (size_t)frames * (size_t)channels;
  stream->frames_delivered += frames;
  /* A short block is the end of the stream, or damage that the decoder
   * can't get past: the end only where the file's last page says. Damage
   * it resynchronised past in the middle may cost some audio; up to a page
   * of it is let go. */
  if (frames < kFramesPerBlock) {
    if (KadexOggEndedShort(&stream->end, stream->frames_delivered)) return KadexHostBufferFault(end);
    *end = 1;
  }
  if (stream->want_float) KadexClampUnitSamples(buffer, samples);
  KadexVorbisOrderToWav(buffer, (size_t)frames, channels, bytes_per_sample);
  return (uint32_t)(samples * bytes_per_sample);
}

static void DeleteStream(void* stream) {
  stb_vorbis_close(((VorbisStream*)stream)->decoder);
  free(stream);
}

static int32_t KADEX_CALL Close(StreamInfo* info) { return KadexCloseStream(info, DeleteStream); }

KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  static const DecoderModule functions = {GetSummary, GetExtensions, Open, Decode, Close, {NULL, NULL}};
  return KadexFillModule(module, &functions);
}
