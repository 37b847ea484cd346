/*
 * kadex decoder plugin interface.
 *
 * This header is the whole contract between kadex (the host) and a decoder
 * plugin. It is plain C, usable from C and C++, and it is installed with the
 * program for plugin authors.
 *
 * A plugin is a shared library in the folder "plugin" beside the kadex
 * executable (files *.dll on Windows, *.so on Linux). It exports one
 * function, ZorvikModules, under exactly that name, which fills in a
 * DecoderModule: a table of five functions the host calls.
 *
 * Strings are zero-terminated UTF-16 (KadexChar) in both directions.
 *
 * Calls, in order, for one conversion:
 *   ZorvikModules(&module)          once per load; nonzero when filled in
 *   GetExtensions()                 while the host picks a plugin
 *   Open(path, &info)               once; zero means the input is refused
 *   GetSummary()                    once, after a successful Open
 *   Decode(buffer, &info, &end)     until the plugin sets *end nonzero
 *                                   or reports a fault (see Decode)
 *   Close(&info)                    exactly once after a successful Open,
 *                                   never after a failed one
 * and then the host unloads the library. While the host lists the plugins
 * (kadex with no arguments) it only calls ZorvikModules and GetExtensions.
 * All calls come from one thread, one at a time.
 *
 * Rules
 *   Each rule a plugin must keep is stated below where the field or the
 *   function it concerns is described, under a tag of its own (Rule R1 to
 *   Rule R13). kadex-plugin-check, the kit's checker, tests every one of
 *   them and names the tag of each rule it finds broken. A tag keeps its
 *   number for good: a rule dropped leaves its number unused, and a new
 *   rule takes the next one.
 *     R1  the plain export                     ZorvikModules
 *     R2  the whole function table             ZorvikModules
 *     R3  non-null, terminated strings         GetSummary, GetExtensions
 *     R4  an extension list with a dot         GetExtensions
 *     R5  channels and rate                    Channels, SampleRate
 *     R6  the sample depths                    Bits
 *     R7  Bits fixed until Close               Bits
 *     R8  BufferBytes fixed until Close        BufferBytes
 *     R9  writes within the host buffer        BufferBytes, Decode
 *     R10 whole sample frames                  Decode
 *     R11 floats within -1.0 to 1.0            Decode
 *     R12 a stream that ends                   Decode
 *     R13 nothing printed                      the whole plugin
 *   Rule R13: from load to unload the plugin writes nothing to standard
 *   output, which may carry the WAV stream, or to standard error, which
 *   carries the host's messages.
 *
 * Building a plugin
 *   Linux:   cc -shared -fPIC -fvisibility=hidden -o plugin/mine.so mine.c
 *   Windows (32-bit): i686-w64-mingw32-gcc -shared -static-libgcc
 *            -Wl,--kill-at -o plugin/mine.dll mine.c
 *   On 32-bit Windows every function here is __stdcall, and the linker would
 *   export ZorvikModules as "_ZorvikModules@4"; --kill-at (or a .def file)
 *   keeps the plain name the host looks for.
 */
#ifndef KADEX_PLUGIN_H
#define KADEX_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KADEX_CALL __stdcall
#define KADEX_EXPORT __declspec(dllexport)
typedef wchar_t KadexChar;
#else
#define KADEX_CALL
#define KADEX_EXPORT __attribute__((visibility("default")))
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef char16_t KadexChar;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One stream, owned by the host; one per conversion. The host zeroes it,
 * sets Bits, and hands its address to Open, every Decode and Close.
 */
typedef struct StreamInfo {
  /* Written by Open: number of interleaved channels.
   * Rule R5: Channels is 1 or more, and SampleRate (below) 1 or more. */
  int32_t Channels;
  /* Written by the host before Open: -32 to ask for 32-bit float samples,
   * else 0. Written by Open: bits per sample of the blocks to come, positive
   * for integer PCM, -32 for 32-bit IEEE float. A plugin may refuse a float
   * request by answering with an integer depth; the host follows the answer.
   * Rule R6: Bits is 8 (unsigned, as WAV holds 8-bit samples), 16, 24
   *   (packed in 3 bytes) or 32 for integer PCM, or -32 for float.
   * Rule R7: Bits stays as Open set it until Close; the host reads it with
   *   every block. */
  int32_t Bits;
  /* Written by Open: sample frames per second (Rule R5: 1 or more). */
  int32_t SampleRate;
  /* Written by Open:
   *   nonzero: host-buffer mode. The host allocates a buffer of exactly this
   *            many bytes and passes it to every Decode;
   *   0:       plugin-block mode. The plugin owns the sample memory and names
   *            each block through DataPointer and DataBytes.
   * Rule R8: BufferBytes stays as Open set it through every Decode, the
   *   last one too. The host reads it once, right after Open, and nothing
   *   of the record after Close, so Close may change it.
   * Rule R9: in host-buffer mode, BufferBytes is a size the host can
   *   allocate (else the conversion fails before the first Decode), and
   *   Decode writes within those bytes of the buffer, never past them. */
  uint32_t BufferBytes;
  /* Never touched by the host. */
  uint8_t Reserved1[12];
  /* Plugin-block mode only, written by each Decode: the block just decoded
   * and its length in bytes. The block is the plugin's; it must stay valid
   * and writable (the host clamps float samples in place) until the next
   * Decode or Close. DataPointer may be null only when DataBytes is 0:
   * null with a nonzero DataBytes reports a fault (see Decode). */
  void* DataPointer;
  uint32_t DataBytes;
  /* Never touched by the host. */
  uint8_t Reserved2[4];
} StreamInfo;

/*
 * The plugin's function table, filled in by ZorvikModules. The host keeps it
 * only while the library stays loaded.
 */
typedef struct DecoderModule {
  /* A one-line description shown to the user after Open. The string is the
   * plugin's and must live until the library is unloaded.
   * Rule R3: GetSummary and GetExtensions (below) each return a
   *   zero-terminated string, never null. (The checker gives up on one
   *   without a terminator within 65536 units.) */
  const KadexChar*(KADEX_CALL* GetSummary)(void);
  /* The extensions handled, with their dots, such as "*.ogg;*.oga". Never
   * null (Rule R3); the plugin's, living until unload. The host lowers a
   * copy and takes the plugin when the input's lowered extension (".ogg")
   * appears anywhere in it, so the separators are free.
   * Rule R4: the list holds at least one dot: every extension the host
   *   looks for starts with one, so without it the plugin is never chosen. */
  const KadexChar*(KADEX_CALL* GetExtensions)(void);
  /* Opens the input. path is the host's, valid during the call only. Fills
   * in Channels, Bits, SampleRate and BufferBytes. Returns nonzero when the
   * stream is open, 0 when the file can't be read or is not this format
   * (then nothing else is called for this stream). */
  int32_t(KADEX_CALL* Open)(const KadexChar* path, StreamInfo* info);
  /* Delivers the next block. The host sets *end to 0 before the first call;
   * the plugin sets it nonzero with the last block, which is still written.
   *   Host-buffer mode: buffer is the host's buffer of BufferBytes bytes,
   *     the same on every call; fill it from its start and return the number
   *     of bytes filled (0 to BufferBytes; Rule R9: write no byte past it).
   *   Plugin-block mode: buffer is null on the first call, then the previous
   *     DataPointer; set DataPointer and DataBytes. The result is ignored.
   * Rule R10: every block holds whole sample frames: its length is a
   *   multiple of Channels * |Bits| / 8 bytes. (The host writes the bytes
   *   as they come, but clamps floats block by block, from each block's
   *   start.)
   * Rule R11: float samples (Bits -32) lie within -1.0 to 1.0, and none is
   *   a NaN. The host clamps one outside that range to -1.0 or 1.0, but
   *   writes a NaN as it is.
   * Rule R12: the stream ends: after a finite number of calls Decode sets
   *   *end nonzero or reports a fault. The host calls it for as long as
   *   neither happens. (The checker calls a stream endless after 10 000 000
   *   calls or 4 GiB.)
   *
   * A fault in mid-stream (the decoder reports an error, the data is
   * damaged past what the decoder can skip, or the stream ends before the
   * length it declares) is reported, never passed off as the end:
   *   Host-buffer mode: return a count above BufferBytes, such as
   *     KADEX_DECODE_FAULT.
   *   Plugin-block mode: set DataPointer to null and DataBytes to a nonzero
   *     value, such as KADEX_DECODE_FAULT.
   * The block of that call is not written and *end is not looked at. The
   * host calls Decode no more, calls Close, removes the output file it
   * made, and ends the conversion as failed. A plugin whose library only
   * warns about a frame it resynchronised past may go on decoding. */
  uint32_t(KADEX_CALL* Decode)(void* buffer, StreamInfo* info, int32_t* end);
  /* Ends the stream and frees what the plugin holds for it. The result is
   * ignored. */
  int32_t(KADEX_CALL* Close)(StreamInfo* info);
  /* Never read by the host. */
  void* Reserved[2];
} DecoderModule;

/* The one export. module points to the host's record, not initialised.
 * Return nonzero once every slot above is filled in; 0 makes the host pass
 * the plugin over. Called once per load.
 * Rule R1: the library exports it under the plain name ZorvikModules: not
 *   the decorated stdcall name ("_ZorvikModules@4") that a 32-bit Windows
 *   linker makes without --kill-at or a .def file, nor a C++-mangled one.
 * Rule R2: it fills each of the five function slots (GetSummary,
 *   GetExtensions, Open, Decode, Close) with a function, none null, and
 *   returns nonzero. */
typedef int32_t(KADEX_CALL* ZorvikModulesFunction)(DecoderModule* module);

#define KADEX_ENTRY_POINT_NAME "ZorvikModules"

/* A Decode result (host-buffer mode) or DataBytes value (plugin-block mode,
 * with DataPointer null) that reports a fault in mid-stream. Any count above
 * BufferBytes, or any nonzero DataBytes with a null DataPointer, does the
 * same; this one is above every buffer. */
#define KADEX_DECODE_FAULT 0xFFFFFFFFu

/* What a plugin defines, exactly so:
 *   KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {...} */
KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module);

/* The layout, checked at compile time for each ABI kadex is built for:
 * 32-bit Windows (4-byte pointers), and 64-bit Windows and 64-bit Linux
 * (8-byte pointers, aligned to 8, which puts DataPointer after 4 bytes of
 * padding). A plugin must be built for the same ABI as the kadex that loads
 * it. */
#ifdef __cplusplus
#define KADEX_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#define KADEX_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif
KADEX_STATIC_ASSERT(sizeof(KadexChar) == 2, "strings are UTF-16");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, Channels) == 0, "Channels at 0");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, Bits) == 4, "Bits at 4");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, SampleRate) == 8, "SampleRate at 8");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, BufferBytes) == 12, "BufferBytes at 12");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, Reserved1) == 16, "Reserved1 at 16");
#if UINTPTR_MAX == 0xFFFFFFFFu
KADEX_STATIC_ASSERT(offsetof(StreamInfo, DataPointer) == 28, "DataPointer at 28");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, DataBytes) == 32, "DataBytes at 32");
KADEX_STATIC_ASSERT(sizeof(StreamInfo) == 40, "StreamInfo is 40 bytes");
KADEX_STATIC_ASSERT(sizeof(DecoderModule) == 28, "DecoderModule is 28 bytes");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KADEX_STATIC_ASSERT(offsetof(StreamInfo, DataPointer) == 32, "DataPointer at 32");
KADEX_STATIC_ASSERT(offsetof(StreamInfo, DataBytes) == 40, "DataBytes at 40");
KADEX_STATIC_ASSERT(sizeof(StreamInfo) == 48, "StreamInfo is 48 bytes");
KADEX_STATIC_ASSERT(sizeof(DecoderModule) == 56, "DecoderModule is 56 bytes");
#else
#error "kadex plugins are built for 32-bit or 64-bit pointers"
#endif

#ifdef __cplusplus
}
#endif

#endif /* KADEX_PLUGIN_H */
