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
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kadex_plugin.h"
#include "plugin_support.h"

namespace kadex_flac {

// Frames are decoded into the block until it holds this much: one write and
// one progress line per 64 KiB or so, as the other plugins give.
constexpr size_t kBlockBytes = 64 * 1024;

struct FlacStream {
  FLAC__StreamDecoder* decoder = nullptr;
  // From STREAMINFO.
  unsigned channels = 0;
  unsigned depth = 0;
  unsigned rate = 0;
  uint64_t total_samples = 0;  // 0: not declared
  unsigned max_blocksize = 0;
  bool have_info = false;
  // What the blocks hold.
  bool want_float = false;
  unsigned container_bytes = 0;  // 1, 2, 3 or 4; 4 for floats too
  unsigned shift = 0;            // depth up to the container's
  std::vector<unsigned char> block;
  size_t used = 0;
  uint64_t decoded = 0;
  bool error = false;  // libFLAC reported an error, or a frame broke the format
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
    for (unsigned i = 0; i < frames; ++i) {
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

// A sample over 2^(depth-1): a power of two, so exact up to 24 bits; never
// outside -1.0..1.0.
inline void PackFloats(const FLAC__int32* const channel[], unsigned channels, unsigned frames, unsigned depth,
                unsigned char* out) {
  const float scale = 1.0f / static_cast<float>(uint64_t{1} << (depth - 1));
  float* samples = reinterpret_cast<float*>(out);
  for (unsigned i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) *samples++ = static_cast<float>(channel[c][i]) * scale;
}

inline FLAC__StreamDecoderWriteStatus OnFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* client) {
  FlacStream* stream = static_cast<FlacStream*>(client);
  const FLAC__FrameHeader& header = frame->header;
  // A stream that changed its format part way would need another WAV.
  if (header.channels != stream->channels || header.bits_per_sample != stream->depth ||
      header.sample_rate != stream->rate) {
    stream->error = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const size_t bytes = static_cast<size_t>(header.blocksize) * stream->channels * stream->container_bytes;
  if (stream->block.size() - stream->used < bytes) {
    // STREAMINFO's largest block size sized it; a frame larger than that
    // is legal only in a stream that lied, but it still decodes.
    try {
      stream->block.resize(stream->used + bytes);
    } catch (const std::bad_alloc&) {
      stream->error = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
  }
  unsigned char* out = stream->block.data() + stream->used;
  const unsigned n = header.blocksize;
  if (stream->want_float) {
    PackFloats(buffer, stream->channels, n, stream->depth, out);
  } else {
    switch (stream->container_bytes) {
      case 1: PackIntegers<1>(buffer, stream->channels, n, stream->shift, out); break;
      case 2: PackIntegers<2>(buffer, stream->channels, n, stream->shift, out); break;
      case 3: PackIntegers<3>(buffer, stream->channels, n, stream->shift, out); break;
      default: PackIntegers<4>(buffer, stream->channels, n, stream->shift, out); break;
    }
  }
  stream->used += bytes;
  stream->decoded += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

inline void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
  FlacStream* stream = static_cast<FlacStream*>(client);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
  stream->channels = info.channels;
  stream->depth = info.bits_per_sample;
  stream->rate = info.sample_rate;
  stream->total_samples = info.total_samples;
  stream->max_blocksize = info.max_blocksize;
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
// stream of serial number `ogg_serial`), and fills `info` as Open does; the
// decoder owns the file from here, whatever the outcome, and closes it.
// Null when the stream can't be opened.
inline FlacStream* OpenStream(std::FILE* file, Container container, StreamInfo* info, long ogg_serial = 0) {
  FlacStream* stream = new (std::nothrow) FlacStream;
  if (stream == nullptr) {
    std::fclose(file);
    return nullptr;
  }
  stream->want_float = info->Bits == -32;
  stream->decoder = FLAC__stream_decoder_new();
  if (stream->decoder == nullptr) {
    std::fclose(file);
    DeleteStream(stream);
    return nullptr;
  }
  // libFLAC fills a frame that is missing with silence, without an error;
  // only the MD5 signature of the whole stream then tells.
  FLAC__stream_decoder_set_md5_checking(stream->decoder, true);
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
  const unsigned container_bits = stream->depth <= 8 ? 8 : stream->depth <= 16 ? 16 : stream->depth <= 24 ? 24 : 32;
  stream->container_bytes = stream->want_float ? 4 : container_bits / 8;
  stream->shift = container_bits - stream->depth;
  try {
    // A block is filled past kBlockBytes by at most one frame; STREAMINFO's
    // largest block size says how big a frame gets.
    stream->block.resize(kBlockBytes + static_cast<size_t>(stream->max_blocksize) * stream->channels *
                                           stream->container_bytes);
  } catch (const std::bad_alloc&) {
    DeleteStream(stream);
    return nullptr;
  }
  KadexOpened(info, stream, static_cast<int32_t>(stream->channels),
              stream->want_float ? -32 : static_cast<int32_t>(container_bits), static_cast<int32_t>(stream->rate), 0);
  return stream;
}

// Decode's work for the stream: the next block, the fault signal, or the
// end. `ends_whole`: whether the file holds all of the stream as far as the
// container tells (false makes the end a fault).
inline uint32_t DecodeBlock(FlacStream* stream, StreamInfo* info, int32_t* end, bool ends_whole = true) {
  if (stream == nullptr) return KadexBlockFault(info, end);
  stream->used = 0;
  bool finished = false;
  while (stream->used < kBlockBytes) {
    if (!FLAC__stream_decoder_process_single(stream->decoder) || stream->error)
      return KadexBlockFault(info, end);
    if (FLAC__stream_decoder_get_state(stream->decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) {
      finished = true;
      break;
    }
  }
  if (finished) {
    // A file cut short ends quietly for libFLAC, between frames or inside
    // one; only the length STREAMINFO declared tells.
    if (!ends_whole || (stream->total_samples != 0 && stream->decoded < stream->total_samples))
      return KadexBlockFault(info, end);
    // False when the samples don't have the signature STREAMINFO gives (a
    // stream without one passes).
    if (!FLAC__stream_decoder_finish(stream->decoder)) return KadexBlockFault(info, end);
    *end = 1;
  }
  info->DataPointer = stream->block.data();
  info->DataBytes = static_cast<uint32_t>(stream->used);
  return info->DataBytes;
}

// The library's version, for the plugins' summaries.
inline const char* LibraryVersion() { return FLAC__VERSION_STRING; }

}  // namespace kadex_flac
