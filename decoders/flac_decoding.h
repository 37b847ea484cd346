// FLAC streams decoded on libFLAC into plugin blocks, for the plugins that
// read FLAC: 06-flac (native FLAC files) and 07-ogg (FLAC in Ogg). The
// plugin opens the file; this decodes it, with every check either way.
//
// Samples come out at the stream's own depth: 8-bit as WAV's unsigned
// bytes, up to 16 bits as 16, up to 24 as 24 packed in 3 bytes, beyond that
// 32; a depth between those (12 or 20 bits, say) is shifted up to fill its
// container, so every sample is kept exactly. 32-bit float on request.
//
// libFLAC hands over one frame at a time as a 32-bit integer array per
// channel; they have to be interleaved and packed anyway, so they are
// packed straight into the plugin's own block (BufferBytes 0), several
// frames to a block, and the host writes from there: one copy in all.
//
// Faults (the stream ends with the fault signal, and kadex discards the
// output): every error libFLAC reports while decoding frames (lost sync, a
// bad frame header, a CRC mismatch, an unparseable stream), a read error,
// a frame whose channels, depth or rate differ from STREAMINFO, a stream
// that ends before the total samples its STREAMINFO declares, and samples
// whose MD5 signature isn't the one STREAMINFO gives (a frame left out,
// which libFLAC fills with silence, shows only there). A stream whose
// metadata can't be read (not FLAC, cut or damaged before the first frame,
// a bad metadata block) is refused at Open.
//
// The signature is computed here, not by libFLAC: over the blocks
// themselves where they hold the bytes it signs (16, 24 or 32 bits), over
// a copy laid out that way otherwise; for a long stream on a second
// thread, beside the decoding, where the process may use more than one
// core; blocks then go round several buffers, so that the one the host is
// writing and those still being hashed stay as they are while the next is
// filled.
//
// 06-flac decodes a long file on several threads of its own, with the
// packing and the checks of the frames here (PackFrame, FrameFits), and
// falls back to this decoder where they can't go on: it then decodes the
// stream again from its start, hashing what the threads handed out
// already (handed_before) without handing it out twice.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kadex_plugin.h"
#include "md5.h"
#include "parallel_runs.h"
#include "plugin_support.h"

namespace kadex_flac {

// Frames are decoded into the block until it holds this much: one write and
// one progress line per 64 KiB or so, as the other plugins give.
constexpr size_t kBlockBytes = 64 * 1024;

// A stream that declares more than this many bytes of signed samples has
// its signature computed on a second thread; for a shorter one, starting
// the thread would cost about what it saves.
constexpr uint64_t kThreadedSignatureBytes = 4 * 1024 * 1024;
// The buffers blocks go round with the thread: a few milliseconds of
// decoding, so that a thread kept waiting for a core doesn't stop it.
constexpr unsigned kSignatureBuffers = 8;

struct FlacStream {
  FLAC__StreamDecoder* decoder = nullptr;
  // From STREAMINFO.
  unsigned channels = 0;
  unsigned depth = 0;
  unsigned rate = 0;
  uint64_t total_samples = 0;  // 0: not declared
  unsigned min_blocksize = 0;
  unsigned max_blocksize = 0;
  unsigned char signature[16] = {};  // MD5 of the samples; all 0: none
  FLAC__StreamMetadata_StreamInfo stream_info = {};  // the block whole
  bool have_info = false;
  // Where the first frame begins in the file (native FLAC); 0: not known.
  uint64_t first_frame = 0;
  // The seek table's points, where the opener asked for them (06-flac's
  // threads find their runs' starts by them): (sample, offset from the
  // first frame), in order, placeholders left out.
  std::vector<std::pair<uint64_t, uint64_t>> seek_points;
  // What the blocks hold.
  bool want_float = false;
  unsigned container_bytes = 0;  // 1, 2, 3 or 4; 4 for floats too
  unsigned shift = 0;            // depth up to the container's
  // The buffers blocks go round (one, unless the signature has a thread);
  // block() is the one filled now.
  std::vector<std::vector<unsigned char>> blocks;
  size_t current = 0;
  size_t used = 0;
  uint64_t decoded = 0;
  // Samples that 06-flac's threads handed to the host before the stream
  // fell back to this decoder: decoded again from the start and hashed,
  // but not handed out twice.
  uint64_t handed_before = 0;
  bool error = false;  // libFLAC reported an error, or a frame broke the format
  // The signature check: the bytes signed are each sample in (depth + 7) / 8
  // bytes, little-endian, signed, interleaved. `signed_copies`: those bytes
  // for each block, where the block's own differ.
  bool check_signature = false;
  unsigned signed_bytes = 0;
  std::vector<std::vector<unsigned char>> signed_copies;  // beside `blocks`, or none
  size_t signed_used = 0;
  std::unique_ptr<kadex_plugin::Md5Beside> md5;  // last: its thread reads the buffers above

  std::vector<unsigned char>& block() { return blocks[current]; }
  bool SignsBlocks() const { return !want_float && shift == 0 && container_bytes >= 2; }
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stereo 16-bit path stores words as WAV lays them");

// Little-endian packing of one frame's channels into `out`, interleaved.
template <unsigned kBytes>
inline void PackIntegers(const FLAC__int32* const channel[], unsigned channels, unsigned frames, unsigned shift,
                  unsigned char* out) {
  if (kBytes == 2 && channels == 2) {
    // Most files: one 32-bit store a frame, the two channels held in locals
    // (stores through a char pointer would make the compiler load the
    // channel pointers again for every byte).
    const FLAC__int32* left = channel[0];
    const FLAC__int32* right = channel[1];
    unsigned i = 0;
#if defined(__SSE2__)
    // Four frames a step: each left sample's low 16 bits under its right
    // sample's, as the loop below packs one.
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m128i by_high = _mm_cvtsi32_si128(static_cast<int>(shift + 16));
    for (; i + 4 <= frames; i += 4) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i));
      const __m128i pairs = _mm_or_si128(_mm_and_si128(_mm_sll_epi32(l, by), low), _mm_sll_epi32(r, by_high));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), pairs);
    }
#endif
    for (; i < frames; ++i) {
      const uint32_t l = static_cast<uint32_t>(left[i]) << shift;
      const uint32_t r = static_cast<uint32_t>(right[i]) << shift;
      const uint32_t pair = (l & 0xFFFF) | (r << 16);
      std::memcpy(out + 4 * i, &pair, 4);  // little-endian, as WAV: left first
    }
    return;
  }
  for (unsigned i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      const uint32_t v = static_cast<uint32_t>(channel[c][i]) << shift;
      if constexpr (kBytes == 1) {
        // WAV's 8-bit samples are unsigned, centred on 128.
        *out++ = static_cast<unsigned char>(v + 128);
      } else {
        *out++ = static_cast<unsigned char>(v);
        *out++ = static_cast<unsigned char>(v >> 8);
        if constexpr (kBytes >= 3) *out++ = static_cast<unsigned char>(v >> 16);
        if constexpr (kBytes == 4) *out++ = static_cast<unsigned char>(v >> 24);
      }
    }
  }
}

// The bytes the MD5 signature covers, for a layout the block doesn't have
// (8-bit: signed, not WAV's unsigned; a depth short of its container: not
// shifted up).
inline void PackSigned(const FLAC__int32* const channel[], unsigned channels, unsigned frames, unsigned bytes,
                       unsigned char* out) {
  for (unsigned i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) {
      const uint32_t v = static_cast<uint32_t>(channel[c][i]);
      for (unsigned b = 0; b < bytes; ++b) *out++ = static_cast<unsigned char>(v >> (8 * b));
    }
}

// A sample over 2^(depth-1): a power of two, so exact up to 24 bits; never
// outside -1.0..1.0.
inline void PackFloats(const FLAC__int32* const channel[], unsigned channels, unsigned frames, unsigned depth,
                unsigned char* out) {
  const float scale = 1.0f / static_cast<float>(uint64_t{1} << (depth - 1));
  float* samples = reinterpret_cast<float*>(out);
  for (unsigned i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) *samples++ = static_cast<float>(channel[c][i]) * scale;
}

// Whether a frame has the stream's format: one that changed it part way
// would need another WAV.
inline bool FrameFits(const FlacStream& stream, const FLAC__FrameHeader& header) {
  return header.channels == stream.channels && header.bits_per_sample == stream.depth &&
         header.sample_rate == stream.rate;
}

// Bytes a frame of n samples takes in the blocks, and in the layout the
// signature covers where that is another (0 where it isn't).
inline size_t BlockBytes(const FlacStream& stream, unsigned n) {
  return static_cast<size_t>(n) * stream.channels * stream.container_bytes;
}
inline size_t SignedCopyBytes(const FlacStream& stream, unsigned n) {
  if (!stream.check_signature || stream.SignsBlocks()) return 0;
  return static_cast<size_t>(n) * stream.channels * stream.signed_bytes;
}

// One frame's samples as the blocks hold them into `out`, and, where the
// signature covers another layout, as it lays them into `signed_out`.
inline void PackFrame(const FlacStream& stream, const FLAC__int32* const buffer[], unsigned n, unsigned char* out,
                      unsigned char* signed_out) {
  if (stream.want_float) {
    PackFloats(buffer, stream.channels, n, stream.depth, out);
  } else {
    switch (stream.container_bytes) {
      case 1: PackIntegers<1>(buffer, stream.channels, n, stream.shift, out); break;
      case 2: PackIntegers<2>(buffer, stream.channels, n, stream.shift, out); break;
      case 3: PackIntegers<3>(buffer, stream.channels, n, stream.shift, out); break;
      default: PackIntegers<4>(buffer, stream.channels, n, stream.shift, out); break;
    }
  }
  if (signed_out != nullptr) PackSigned(buffer, stream.channels, n, stream.signed_bytes, signed_out);
}

inline FLAC__StreamDecoderWriteStatus OnFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* client) {
  FlacStream* stream = static_cast<FlacStream*>(client);
  if (!FrameFits(*stream, frame->header)) {
    stream->error = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const unsigned n = frame->header.blocksize;
  const size_t bytes = BlockBytes(*stream, n);
  const size_t signed_bytes = SignedCopyBytes(*stream, n);
  std::vector<unsigned char>& block = stream->block();
  std::vector<unsigned char>* signed_copy = signed_bytes > 0 ? &stream->signed_copies[stream->current] : nullptr;
  // STREAMINFO's largest block size sized them; a frame larger than that
  // is legal only in a stream that lied, but it still decodes.
  try {
    if (block.size() - stream->used < bytes) block.resize(stream->used + bytes);
    if (signed_copy != nullptr && signed_copy->size() - stream->signed_used < signed_bytes)
      signed_copy->resize(stream->signed_used + signed_bytes);
  } catch (const std::bad_alloc&) {
    stream->error = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  PackFrame(*stream, buffer, n, block.data() + stream->used,
            signed_copy != nullptr ? signed_copy->data() + stream->signed_used : nullptr);
  stream->used += bytes;
  stream->signed_used += signed_bytes;
  stream->decoded += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

inline void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
  FlacStream* stream = static_cast<FlacStream*>(client);
  if (metadata->type == FLAC__METADATA_TYPE_SEEKTABLE) {
    // Only a guide to where frames are: each is checked where it is used.
    const FLAC__StreamMetadata_SeekTable& table = metadata->data.seek_table;
    try {
      for (unsigned k = 0; k < table.num_points; ++k) {
        const FLAC__StreamMetadata_SeekPoint& point = table.points[k];
        if (point.sample_number == FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER) continue;
        if (!stream->seek_points.empty() && point.sample_number <= stream->seek_points.back().first) continue;
        stream->seek_points.emplace_back(point.sample_number, point.stream_offset);
      }
    } catch (const std::bad_alloc&) {
      stream->seek_points.clear();
    }
    return;
  }
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
  stream->stream_info = info;
  stream->channels = info.channels;
  stream->depth = info.bits_per_sample;
  stream->rate = info.sample_rate;
  stream->total_samples = info.total_samples;
  stream->min_blocksize = info.min_blocksize;
  stream->max_blocksize = info.max_blocksize;
  std::memcpy(stream->signature, info.md5sum, sizeof stream->signature);
  stream->have_info = true;
}

// libFLAC goes on after an error, looking for the next frame; the samples
// it would skip are lost all the same, so the stream ends at the first.
inline void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  static_cast<FlacStream*>(client)->error = true;
}

inline void DeleteStream(FlacStream* stream) {
  if (stream->decoder != nullptr) FLAC__stream_decoder_delete(stream->decoder);  // closes the file
  delete stream;
}

// The container the FLAC stream comes in.
enum class Container { kNative, kOgg };

// Opens the stream in `file`, read from its start (in Ogg, the logical
// stream of serial number `ogg_serial`), and reads its metadata: the
// decoder owns the file from here, whatever the outcome, and closes it.
// Null when the stream can't be opened. `want_float`: floats asked for;
// `keep_seek_points`: the seek table kept. PrepareBlocks must follow before
// DecodeBlock.
inline FlacStream* OpenMetadata(std::FILE* file, Container container, bool want_float, long ogg_serial = 0,
                                bool keep_seek_points = false) {
  FlacStream* stream = new (std::nothrow) FlacStream;
  if (stream == nullptr) {
    std::fclose(file);
    return nullptr;
  }
  stream->want_float = want_float;
  stream->decoder = FLAC__stream_decoder_new();
  if (stream->decoder == nullptr) {
    std::fclose(file);
    DeleteStream(stream);
    return nullptr;
  }
  // libFLAC fills a frame that is missing with silence, without an error;
  // only the MD5 signature of the whole stream then tells. It is checked
  // here (DecodeBlock), not by libFLAC.
  FLAC__stream_decoder_set_md5_checking(stream->decoder, false);
  if (keep_seek_points) FLAC__stream_decoder_set_metadata_respond(stream->decoder, FLAC__METADATA_TYPE_SEEKTABLE);
  if (container == Container::kOgg) FLAC__stream_decoder_set_ogg_serial_number(stream->decoder, ogg_serial);
  const FLAC__StreamDecoderInitStatus init =
      container == Container::kOgg
          ? FLAC__stream_decoder_init_ogg_FILE(stream->decoder, file, OnFrame, OnMetadata, OnError, stream)
          : FLAC__stream_decoder_init_FILE(stream->decoder, file, OnFrame, OnMetadata, OnError, stream);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // A decoder that didn't start leaves the file alone.
    std::fclose(file);
    DeleteStream(stream);
    return nullptr;
  }
  const bool read = FLAC__stream_decoder_process_until_end_of_metadata(stream->decoder);
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(stream->decoder);
  if (!read || stream->error || !stream->have_info || state == FLAC__STREAM_DECODER_END_OF_STREAM ||
      stream->channels < 1 || stream->channels > 8 || stream->depth < 4 || stream->depth > 32 ||
      stream->rate < 1) {
    DeleteStream(stream);
    return nullptr;
  }
  // Where the metadata ends, the first frame begins (Ogg has no such place).
  FLAC__uint64 position = 0;
  if (container == Container::kNative && FLAC__stream_decoder_get_decode_position(stream->decoder, &position))
    stream->first_frame = position;
  const unsigned container_bits = stream->depth <= 8 ? 8 : stream->depth <= 16 ? 16 : stream->depth <= 24 ? 24 : 32;
  stream->container_bytes = stream->want_float ? 4 : container_bits / 8;
  stream->shift = container_bits - stream->depth;
  static const unsigned char kUnsigned[16] = {};
  stream->check_signature = std::memcmp(stream->signature, kUnsigned, sizeof kUnsigned) != 0;
  stream->signed_bytes = (stream->depth + 7) / 8;
  return stream;
}

// The Bits the host is told: the container's, or -32 for floats.
inline int32_t OutputBits(const FlacStream& stream) {
  return stream.want_float ? -32 : static_cast<int32_t>(8 * stream.container_bytes);
}

// The buffers DecodeBlock fills and the signature's check; false when
// memory runs out.
inline bool PrepareBlocks(FlacStream* stream) {
  try {
    // A block is filled past kBlockBytes by at most one frame; STREAMINFO's
    // largest block size says how big a frame gets.
    unsigned buffers = 1;
    if (stream->check_signature) {
      const uint64_t signed_total = stream->total_samples * stream->channels * stream->signed_bytes;
      // On one core a second thread would only take turns with this one.
      const bool threaded = signed_total > kThreadedSignatureBytes && kadex_plugin::UsableCores() > 1;
      stream->md5.reset(new kadex_plugin::Md5Beside(threaded, kSignatureBuffers));
      buffers = stream->md5->Buffers();
    }
    const size_t frame_samples = static_cast<size_t>(stream->max_blocksize) * stream->channels;
    stream->blocks.resize(buffers);
    for (std::vector<unsigned char>& block : stream->blocks)
      block.resize(kBlockBytes + frame_samples * stream->container_bytes);
    if (stream->check_signature && !stream->SignsBlocks()) {
      stream->signed_copies.resize(buffers);
      for (std::vector<unsigned char>& copy : stream->signed_copies)
        copy.resize(kBlockBytes + frame_samples * stream->signed_bytes);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// OpenMetadata and PrepareBlocks, and `info` filled as Open does.
inline FlacStream* OpenStream(std::FILE* file, Container container, StreamInfo* info, long ogg_serial = 0) {
  FlacStream* stream = OpenMetadata(file, container, info->Bits == -32, ogg_serial);
  if (stream == nullptr) return nullptr;
  if (!PrepareBlocks(stream)) {
    DeleteStream(stream);
    return nullptr;
  }
  KadexOpened(info, stream, static_cast<int32_t>(stream->channels), OutputBits(*stream),
              static_cast<int32_t>(stream->rate), 0);
  return stream;
}

// The next buffer of the ring, emptied: it was handed out some blocks ago,
// so the host is done with it, and the signature's thread must be too.
inline void NextBlock(FlacStream* stream) {
  stream->current = (stream->current + 1) % stream->blocks.size();
  if (stream->md5) stream->md5->WaitForOlder();
  stream->used = 0;
  stream->signed_used = 0;
}

// The block just filled, into the signature.
inline void HashBlock(FlacStream* stream) {
  if (!stream->md5) return;
  if (stream->SignsBlocks())
    stream->md5->Add(stream->block().data(), stream->used);
  else
    stream->md5->Add(stream->signed_copies[stream->current].data(), stream->signed_used);
}

// Decode's work for the stream: the next block, the fault signal, or the
// end. `ends_whole`: whether the file holds all of the stream as far as the
// container tells (false makes the end a fault).
inline uint32_t DecodeBlock(FlacStream* stream, StreamInfo* info, int32_t* end, bool ends_whole = true) {
  if (stream == nullptr) return KadexBlockFault(info, end);
  // The samples handed out already, decoded again for the signature. They
  // end where a frame does: where they don't, this decoder's frames aren't
  // the ones that were handed out, and the output can't stand.
  while (stream->decoded < stream->handed_before) {
    NextBlock(stream);
    while (stream->used < kBlockBytes && stream->decoded < stream->handed_before) {
      if (!FLAC__stream_decoder_process_single(stream->decoder) || stream->error ||
          FLAC__stream_decoder_get_state(stream->decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
        return KadexBlockFault(info, end);
    }
    if (stream->decoded > stream->handed_before) return KadexBlockFault(info, end);
    HashBlock(stream);
  }
  NextBlock(stream);
  bool finished = false;
  while (stream->used < kBlockBytes) {
    if (!FLAC__stream_decoder_process_single(stream->decoder) || stream->error)
      return KadexBlockFault(info, end);
    if (FLAC__stream_decoder_get_state(stream->decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) {
      finished = true;
      break;
    }
  }
  HashBlock(stream);
  if (finished) {
    // A file cut short ends quietly for libFLAC, between frames or inside
    // one; only the length STREAMINFO declared tells.
    if (!ends_whole || (stream->total_samples != 0 && stream->decoded < stream->total_samples))
      return KadexBlockFault(info, end);
    FLAC__stream_decoder_finish(stream->decoder);
    // A stream without a signature passes.
    if (stream->md5) {
      unsigned char digest[16];
      stream->md5->Final(digest);
      if (std::memcmp(digest, stream->signature, sizeof digest) != 0) return KadexBlockFault(info, end);
    }
    *end = 1;
  }
  info->DataPointer = stream->block().data();
  info->DataBytes = static_cast<uint32_t>(stream->used);
  return info->DataBytes;
}

// The library's version, for the plugins' summaries.
inline const char* LibraryVersion() { return FLAC__VERSION_STRING; }

}  // namespace kadex_flac
