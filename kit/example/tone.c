/*
 * tone: an example kadex decoder plugin.
 *
 * It "decodes" a tiny text file with the extension .ktone into a sine
 * tone, which is enough to show every part of the plugin interface without
 * a real codec in the way. A .ktone file looks like this:
 *
 *     ktone 1
 *     frequency 440
 *     seconds 1.5
 *     rate 44100
 *     channels 2
 *     amplitude 0.5
 *
 * The first line must be exactly "ktone 1"; the other lines are optional
 * and may come in any order (the values above are the defaults).
 *
 * Build it for Linux or for 32-bit Windows against an installed kadex with
 * the CMakeLists.txt beside this file (find_package(KadexPlugin)), with the
 * Makefile (pkg-config's kadex-plugin), or by hand:
 *   cc -shared -fPIC -fvisibility=hidden $(pkg-config --cflags kadex-plugin)
 *       -o tone.so tone.c -lm
 *   i686-w64-mingw32-gcc -shared -static-libgcc -Wl,--kill-at
 *       -I<kadex>/include/kadex -o tone.dll tone.c
 * and put tone.so (tone.dll) into the "plugin" folder beside kadex. Try it
 * with kadex-plugin-check tone.so sample.ktone before you do.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kadex_plugin.h"

/* Strings cross the interface as UTF-16: wchar_t on Windows, char16_t
 * elsewhere; KadexChar is the right one for the target. A literal needs the
 * matching prefix. */
#ifdef _WIN32
#define TEXT16(s) L##s
#else
#define TEXT16(s) u##s
#endif

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif

/* Frames per Decode call. The host allocates the buffer once, so its size
 * is the plugin's choice; blocks should hold whole frames. */
enum { kFramesPerBlock = 1024 };

/* Everything one open stream needs. */
typedef struct Tone {
  double frequency;
  double amplitude;
  int rate;
  int channels;
  int want_float;      /* the host asked for float samples */
  uint64_t frames;     /* length of the stream */
  uint64_t position;   /* frames delivered so far */
} Tone;

/*
 * Where to keep the stream: the host never reads or writes the
 * StreamInfo's Reserved1 bytes, and hands the same StreamInfo to Open,
 * every Decode and Close, so a pointer fits there (12 bytes, on both
 * targets). That way the plugin has no global state at all.
 */
static Tone* ToneOf(const StreamInfo* info) {
  Tone* tone;
  memcpy(&tone, info->Reserved1, sizeof tone);
  return tone;
}

static void SetTone(StreamInfo* info, Tone* tone) {
  memcpy(info->Reserved1, &tone, sizeof tone);
}

/*
 * Opening the input. The path is UTF-16. On Windows _wfopen takes it as
 * it is; on Linux file names are UTF-8, so it is converted first. (This
 * example converts the Basic Multilingual Plane only; a real plugin also
 * joins surrogate pairs, as kadex's bundled decoders do.)
 */
static FILE* OpenInput(const KadexChar* path) {
#ifdef _WIN32
  return _wfopen(path, L"rb");
#else
  size_t units = 0;
  while (path[units] != 0) ++units;
  char* utf8 = malloc(units * 3 + 1);
  if (utf8 == NULL) return NULL;
  size_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    unsigned c = path[i];
    if (c < 0x80) {
      utf8[n++] = (char)c;
    } else if (c < 0x800) {
      utf8[n++] = (char)(0xC0 | (c >> 6));
      utf8[n++] = (char)(0x80 | (c & 0x3F));
    } else {
      utf8[n++] = (char)(0xE0 | (c >> 12));
      utf8[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
      utf8[n++] = (char)(0x80 | (c & 0x3F));
    }
  }
  utf8[n] = 0;
  FILE* file = fopen(utf8, "rb");
  free(utf8);
  return file;
#endif
}

/* Reads the .ktone text; 0 when it is not a well-formed tone file. */
static int ReadToneFile(FILE* file, Tone* tone) {
  char line[128];
  double seconds = 1.5;
  tone->frequency = 440;
  tone->amplitude = 0.5;
  tone->rate = 44100;
  tone->channels = 2;
  if (fgets(line, sizeof line, file) == NULL || strncmp(line, "ktone 1", 7) != 0 ||
      (line[7] != '\n' && line[7] != '\r' && line[7] != 0))
    return 0;
  while (fgets(line, sizeof line, file) != NULL) {
    char key[32];
    double value;
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    if (sscanf(line, "%31s %lf", key, &value) != 2) return 0;
    if (strcmp(key, "frequency") == 0) tone->frequency = value;
    else if (strcmp(key, "seconds") == 0) seconds = value;
    else if (strcmp(key, "rate") == 0) tone->rate = (int)value;
    else if (strcmp(key, "channels") == 0) tone->channels = (int)value;
    else if (strcmp(key, "amplitude") == 0) tone->amplitude = value;
    else return 0;
  }
  /* Refuse what can't make a sensible stream, rather than deliver junk. */
  if (!(seconds >= 0 && seconds <= 3600) || tone->rate < 1 || tone->rate > 384000 ||
      tone->channels < 1 || tone->channels > 8 || !(tone->amplitude >= 0 && tone->amplitude <= 1) ||
      !(tone->frequency >= 0 && tone->frequency <= tone->rate / 2.0))
    return 0;
  tone->frames = (uint64_t)llround(seconds * tone->rate);
  return 1;
}

/*
 * GetSummary and GetExtensions return strings that the plugin owns. They
 * must stay valid until the library is unloaded; literals do.
 */
static const KadexChar* KADEX_CALL GetSummary(void) {
  return TEXT16("Example tone generator (.ktone files): 16-bit PCM or 32-bit float");
}

/* The host lowers the input's extension (".ktone") and a copy of this list,
 * and takes the plugin when the first appears anywhere in the second. */
static const KadexChar* KADEX_CALL GetExtensions(void) {
  return TEXT16("*.ktone");
}

/*
 * Open: called once per conversion, with the input path and the host's
 * StreamInfo. Before the call the host has set Bits to -32 if the user asked
 * for float samples, else 0. Fill in Channels, Bits, SampleRate and
 * BufferBytes, and return nonzero; or return 0 when the file can't be read
 * or isn't this format, and then the host calls nothing else for it (not
 * even Close), so free everything before returning 0.
 */
static int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  FILE* file = OpenInput(path);
  if (file == NULL) return 0;
  Tone* tone = malloc(sizeof *tone);
  if (tone == NULL) {
    fclose(file);
    return 0;
  }
  const int ok = ReadToneFile(file, tone);
  fclose(file);
  if (!ok) {
    free(tone);
    return 0;
  }
  tone->position = 0;
  /* Honouring the float request is optional; answering with a positive
   * Bits would make the host write integer samples instead. */
  tone->want_float = info->Bits == -32;

  info->Channels = tone->channels;
  info->Bits = tone->want_float ? -32 : 16;
  info->SampleRate = tone->rate;
  /*
   * Nonzero BufferBytes picks the host-buffer mode: the host allocates a
   * buffer of exactly this size once and passes it to every Decode. (With
   * 0 the plugin would own its blocks and name each one through
   * DataPointer and DataBytes instead.) Size it for the wider format so
   * that it serves both. This value must not change until Close.
   */
  info->BufferBytes = (uint32_t)(kFramesPerBlock * tone->channels * sizeof(float));
  SetTone(info, tone);
  return 1;
}

/*
 * Decode: fill the host's buffer from its start, return the number of
 * bytes filled (never more than BufferBytes), and set *end nonzero with the
 * last block. The host writes every block, the last one too, and calls
 * Decode until *end is set, so a stream must end. Float samples must lie
 * within -1.0 to 1.0; every block should hold whole frames.
 *
 * A tone can't go wrong part way. A real decoder that meets an error, or
 * a stream that ends before the length it declares, returns a count above
 * BufferBytes instead (KADEX_DECODE_FAULT): the host then calls Close,
 * removes its output and reports the failure, rather than keep a WAV that
 * is silently short.
 */
static uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  Tone* tone = ToneOf(info);
  uint64_t frames = tone->frames - tone->position;
  if (frames > kFramesPerBlock) frames = kFramesPerBlock;
  const double step = 2.0 * M_PI * tone->frequency / tone->rate;
  for (uint64_t i = 0; i < frames; ++i) {
    const double v = tone->amplitude * sin(step * (double)(tone->position + i));
    for (int c = 0; c < tone->channels; ++c) {
      const size_t at = (size_t)i * tone->channels + c;
      if (tone->want_float)
        ((float*)buffer)[at] = (float)v;
      else
        ((int16_t*)buffer)[at] = (int16_t)lrint(v * 32767.0);
    }
  }
  tone->position += frames;
  if (tone->position >= tone->frames) *end = 1;
  const size_t sample_bytes = tone->want_float ? sizeof(float) : sizeof(int16_t);
  return (uint32_t)(frames * tone->channels * sample_bytes);
}

/* Close: called exactly once after a successful Open. Free the stream; the
 * result is ignored. After it the host unloads the library. */
static int32_t KADEX_CALL Close(StreamInfo* info) {
  free(ToneOf(info));
  SetTone(info, NULL);
  return 1;
}

/*
 * The one export, under exactly this name. The host's record is not
 * initialised: fill in every slot and return nonzero. KADEX_EXPORT makes
 * the function visible; on 32-bit Windows KADEX_CALL is __stdcall, which
 * the linker would decorate as "_ZorvikModules@4" unless told
 * -Wl,--kill-at.
 */
KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  module->GetSummary = GetSummary;
  module->GetExtensions = GetExtensions;
  module->Open = Open;
  module->Decode = Decode;
  module->Close = Close;
  module->Reserved[0] = NULL;
  module->Reserved[1] = NULL;
  return 1;
}
