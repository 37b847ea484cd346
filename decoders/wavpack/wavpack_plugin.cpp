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
//
// A long file decodes on one thread per core the process may run on: its
// blocks stand alone, so each thread opens the file itself, seeks to a run
// of whole blocks and unpacks it into a slot of its own, and Decode hands
// the slots out in order. The samples are those one thread would give; a
// fault in any run is the stream's.
#include <wavpack/wavpack.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kadex_plugin.h"
#include "md5.h"
#include "parallel_runs.h"
#include "plugin_support.h"

namespace {

// Output per Decode: one write and one progress line per 64 KiB or so.
constexpr size_t kBlockBytes = 64 * 1024;
// A thread's run: whole blocks, about this many bytes of output.
constexpr size_t kRunBytes = 192 * 1024;
// A run of this many bytes is the most a block may make for threads to
// take it; past that, or with fewer runs than this in the file, or where
// libwavpack can't seek, one thread decodes it all.
constexpr size_t kMostRunBytes = 1024 * 1024;
constexpr int64_t kFewestRuns = 8;
constexpr unsigned kMostThreads = 16;
// All the slots together hold at most this much: formats of wide frames
// get fewer threads.
constexpr size_t kSlotsBytes = 4 * 1024 * 1024;
// Frames a thread unpacks at a time into its own buffer.
constexpr uint32_t kUnpackFrames = 4096;

using kadex_plugin::Buffer;
using kadex_plugin::RunSlot;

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
  Buffer<int32_t> samples;       // what libwavpack unpacks, interleaved
  Buffer<unsigned char> block;   // what the host writes
  Buffer<unsigned char> native;  // the file's own bytes for the MD5, where the output isn't them
  bool check_md5 = false;
  kadex_plugin::Md5 md5;
  bool correction_unusable = false;  // a hybrid file's correction file that holds nothing
  int flags = 0;                     // what the file was opened with
  kadex_plugin::String16 path, correction;  // for the threads' own handles
  // A long file's threads; null: this thread decodes.
  std::unique_ptr<kadex_plugin::ParallelRuns> parallel;
  uint32_t run_frames = 0;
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

// The samples as the host takes them, into out; where native isn't null,
// the file's own bytes too, for the signature (which is of floats before
// they are clamped, and of integers before they become floats).
void Convert(const WavpackStream& stream, const int32_t* in, size_t n, unsigned char* out, unsigned char* native) {
  if (native != nullptr) PackNative(in, n, stream.sample_bytes, native);
  if (stream.want_float) {
    PackFloats(in, n, stream.sample_bytes, out);
  } else {
    PackNative(in, n, stream.sample_bytes, out);
    if (stream.float_file) KadexClampUnitSamples(reinterpret_cast<float*>(out), n);
  }
}

// Whether the signature needs the file's own bytes beside the output's.
bool NeedsNative(const WavpackStream& stream) {
  return stream.check_md5 && (stream.want_float || stream.float_file);
}

// ---- Threads ---------------------------------------------------------------

// A thread's own handles on the file and its correction file.
struct Reader {
  std::FILE* wv = nullptr;
  std::FILE* wvc = nullptr;
  WavpackContext* context = nullptr;

  ~Reader() { Close(); }

  void Close() {
    if (context != nullptr) WavpackCloseFile(context);
    if (wv != nullptr) std::fclose(wv);
    if (wvc != nullptr) std::fclose(wvc);
    context = nullptr;
    wv = wvc = nullptr;
  }

  bool Open(const WavpackStream& stream) {
    Close();
    wv = KadexOpenFile(stream.path.c_str());
    if (wv == nullptr) return false;
    if (stream.wvc != nullptr && (wvc = KadexOpenFile(stream.correction.c_str())) == nullptr) return false;
    char error[80] = {};
    context = WavpackOpenFileInputEx64(&g_reader, wv, wvc, error, stream.flags, 0);
    return context != nullptr;
  }
};

// The reader's context at frame start: where it is already, a seek, or,
// where libwavpack can't seek there, the file opened again and the frames
// before start unpacked and dropped, as one thread would have.
bool Reach(Reader& reader, const WavpackStream& stream, int64_t start, Buffer<int32_t>& scratch) {
  if (reader.context == nullptr && !reader.Open(stream)) return false;
  if (WavpackGetSampleIndex64(reader.context) == start) return true;
  if (WavpackSeekSample64(reader.context, start) && WavpackGetSampleIndex64(reader.context) == start) return true;
  if (!reader.Open(stream)) return false;
  for (int64_t at = 0; at < start;) {
    const uint32_t want = static_cast<uint32_t>(start - at < kUnpackFrames ? start - at : kUnpackFrames);
    if (WavpackUnpackSamples(reader.context, scratch.data(), want) != want ||
        WavpackGetNumErrors(reader.context) != 0)
      return false;
    at += want;
  }
  return true;
}

// Unpacks the frames from start into the slot; false on any fault: an
// error libwavpack counts, or fewer frames than asked (a cut).
bool Fill(Reader& reader, const WavpackStream& stream, int64_t start, uint32_t frames, RunSlot& slot,
          Buffer<int32_t>& scratch) {
  if (!Reach(reader, stream, start, scratch)) return false;
  const unsigned out_bytes = stream.want_float ? 4 : stream.sample_bytes;
  const bool native = !slot.signed_.empty();
  size_t at = 0;
  size_t native_at = 0;
  for (uint32_t done = 0; done < frames;) {
    const uint32_t want = frames - done < kUnpackFrames ? frames - done : kUnpackFrames;
    if (WavpackUnpackSamples(reader.context, scratch.data(), want) != want ||
        WavpackGetNumErrors(reader.context) != 0)
      return false;
    const size_t n = static_cast<size_t>(want) * stream.channels;
    Convert(stream, scratch.data(), n, slot.out.data() + at, native ? slot.signed_.data() + native_at : nullptr);
    at += n * out_bytes;
    native_at += n * stream.sample_bytes;
    done += want;
  }
  slot.bytes = at;
  slot.signed_bytes = native_at;
  return true;
}

// A thread's decoding: its own handles, and the runs it takes.
struct RunFiller {
  const WavpackStream* stream;
  Reader reader;
  Buffer<int32_t> scratch;

  explicit RunFiller(const WavpackStream* s) : stream(s) {}

  bool operator()(int64_t run, RunSlot& slot) {
    if (scratch.empty()) {
      try {
        scratch.resize(static_cast<size_t>(kUnpackFrames) * stream->channels);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    const int64_t start = run * stream->run_frames;
    const int64_t left = stream->total - start;
    const uint32_t frames = left < stream->run_frames ? static_cast<uint32_t>(left) : stream->run_frames;
    return Fill(reader, *stream, start, frames, slot, scratch);
  }
};

// Threads for a long file that libwavpack can seek in, with runs of whole
// blocks (the length of the first); none where that isn't so, or where
// they can't be had.
void StartThreads(WavpackStream* stream) {
  if (stream->total <= 0 || !CanSeek(stream->wv) || (stream->wvc != nullptr && !CanSeek(stream->wvc))) return;
  unsigned cores = kadex_plugin::UsableCores();
  if (cores < 2) return;
  if (cores > kMostThreads) cores = kMostThreads;
  const size_t frame_bytes = static_cast<size_t>(stream->channels) * (stream->want_float ? 4 : stream->sample_bytes);
  const uint32_t block = WavpackGetNumSamplesInFrame(stream->context);
  if (block == 0 || block > kMostRunBytes / frame_bytes) return;
  const size_t blocks = (kRunBytes / frame_bytes + block / 2) / block;
  const uint32_t run_frames = static_cast<uint32_t>((blocks > 0 ? blocks : 1) * block);
  const int64_t runs = (stream->total + run_frames - 1) / run_frames;
  if (runs < kFewestRuns) return;
  const size_t native_bytes = NeedsNative(*stream) ? static_cast<size_t>(stream->channels) * stream->sample_bytes : 0;
  const unsigned most = kadex_plugin::ParallelRuns::MostThreads(run_frames * (frame_bytes + native_bytes), kSlotsBytes);
  if (most < 2) return;
  if (cores > most) cores = most;
  const unsigned threads = runs < cores ? static_cast<unsigned>(runs) : cores;
  stream->run_frames = run_frames;
  std::unique_ptr<kadex_plugin::ParallelRuns> parallel(new (std::nothrow) kadex_plugin::ParallelRuns);
  if (parallel == nullptr) return;
  // Where they can't all start, this thread decodes.
  if (parallel->Start(runs, threads, run_frames * frame_bytes, run_frames * native_bytes, stream->check_md5,
                      [stream] { return RunFiller(stream); }))
    stream->parallel = std::move(parallel);
}

// Decode, with threads: the runs in order, a block at a time.
uint32_t DecodeRuns(WavpackStream* stream, StreamInfo* info, int32_t* end) {
  unsigned char* data = nullptr;
  size_t bytes = 0;
  switch (stream->parallel->Take(stream->block.size(), &data, &bytes)) {
    case kadex_plugin::ParallelRuns::Taken::kFailed:
      return KadexBlockFault(info, end);
    case kadex_plugin::ParallelRuns::Taken::kEnd: {
      unsigned char stored[16];
      if (stream->check_md5 && WavpackGetMD5Sum(stream->context, stored)) {
        unsigned char digest[16];
        stream->parallel->Digest(digest);
        if (std::memcmp(digest, stored, sizeof digest) != 0) return KadexBlockFault(info, end);
      }
      *end = 1;
      info->DataPointer = stream->block.data();
      info->DataBytes = 0;
      return 0;
    }
    case kadex_plugin::ParallelRuns::Taken::kPiece:
      break;
  }
  info->DataPointer = data;
  info->DataBytes = static_cast<uint32_t>(bytes);
  return info->DataBytes;
}

void DeleteStream(WavpackStream* stream) {
  stream->parallel.reset();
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
    stream->path = path;
    stream->correction = CorrectionPath(path);
    if (!stream->correction.empty()) stream->wvc = KadexOpenFile(stream->correction.c_str());
  } catch (const std::bad_alloc&) {
    DeleteStream(stream);
    return 0;
  }
  char error[80] = {};
  // Floats stored in another range than -1.0..1.0 are scaled into it.
  stream->flags = OPEN_NORMALIZE | (stream->wvc != nullptr ? OPEN_WVC : 0);
  stream->context = WavpackOpenFileInputEx64(&g_reader, stream->wv, stream->wvc, error, stream->flags, 0);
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
    if (NeedsNative(*stream)) stream->native.resize(frames * stream->channels * stream->sample_bytes);
  } catch (const std::bad_alloc&) {
    DeleteStream(stream);
    return 0;
  }
  if (!stream->correction_unusable) StartThreads(stream);
  return KadexOpened(info, stream, channels,
                     stream->want_float || stream->float_file ? -32 : static_cast<int32_t>(8 * bytes),
                     static_cast<int32_t>(rate), 0);
}

uint32_t KADEX_CALL Decode(void* /*buffer*/, StreamInfo* info, int32_t* end) {
  WavpackStream* stream = kadex_plugin::StreamOf<WavpackStream>(info);
  if (stream == nullptr || stream->correction_unusable) return KadexBlockFault(info, end);
  if (stream->parallel != nullptr) return DecodeRuns(stream, info, end);
  const uint32_t frames = WavpackUnpackSamples(stream->context, stream->samples.data(), stream->frames_per_block);
  if (WavpackGetNumErrors(stream->context) != 0) return KadexBlockFault(info, end);
  stream->decoded += frames;
  const size_t n = static_cast<size_t>(frames) * stream->channels;
  unsigned char* out = stream->block.data();
  unsigned char* native = stream->native.empty() ? nullptr : stream->native.data();
  Convert(*stream, stream->samples.data(), n, out, native);
  if (stream->check_md5) stream->md5.Update(native != nullptr ? native : out, n * stream->sample_bytes);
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
