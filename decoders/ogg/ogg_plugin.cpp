// Ogg decoder plugin for kadex: Vorbis on libavcodec's Vorbis decoder (with
// libvorbisfile's stream semantics, vorbis_stream.h), Opus on opusfile,
// FLAC on libFLAC and Speex on libspeex, the codecs an Ogg file commonly
// holds.
//
// The codec is the one the stream's first packet names, whatever the
// file's extension, so an .ogg holding Opus, FLAC or Speex converts as
// well. Chained Vorbis and Opus files (links one after the other, as
// `cat a.ogg b.ogg` makes them, the same file twice too) decode whole, as
// long as every link has the first one's channel count and rate: a WAV
// can't change its format part way, so the first link that differs ends
// the stream with the fault signal rather than hand on samples the header
// would misdescribe. Opus always decodes at 48 kHz, so only its channel
// count can differ.
//
// Vorbis, Opus and Speex: 16-bit PCM by default (rounded without dither:
// ov_read's rounding for Vorbis, op_read's for Opus, libspeex's own), 32-bit
// float on request, in WAV channel order, into the host's buffer
// (BufferBytes nonzero). FLAC: the stream's own depth, in the plugin's
// blocks (flac_decoding.h, shared with 06-flac, with its checks).
//
// Faults: every error the libraries report while decoding (a hole where
// pages are missing or damaged, a bad link, a packet the decoder rejects),
// a page missing
// from a stream's numbering (which opusfile passes over before the first
// page of audio), a link whose
// format differs, and a file that doesn't end with a whole page that ends
// its stream (a file cut short, or whose last page is damaged). A file
// whose headers can't be read is refused at Open.
#include <ogg/ogg.h>
#include <opusfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "flac_decoding.h"
#include "kadex_plugin.h"
#include "ogg_read.h"
#include "opus_multistream.h"
#include "page_reader.h"
#include "plugin_support.h"
#include "round_to_16.h"
#include "speex_stream.h"
#include "vorbis_stream.h"

namespace {

constexpr uint32_t kBufferBytes = 64 * 1024;
// Opus packets last up to 120 ms, 5760 frames at 48 kHz. A read decodes
// one packet whole, and for 16 bits soft-clips it in one piece, as opusdec
// does, so that the 16 bits are opusdec's (clipped in pieces, loud passages
// came out up to 1542 steps apart). So a read is only made with that much
// room, in a buffer of three.
constexpr uint32_t kOpusPacketFrames = 5760;

// kOpusMultistream: Opus in the channel mappings opusfile refuses.
enum class Codec { kVorbis, kOpus, kOpusMultistream, kFlac, kSpeex };

struct OggStream {
  std::FILE* file = nullptr;
  PageReader* pages = nullptr;  // the file as opusfile reads it
  Codec codec = Codec::kVorbis;
  int serial = 0;  // the stream's that names the codec
  VorbisStream* vorbis = nullptr;
  OggOpusFile* opus = nullptr;
  float* opus_pcm = nullptr;   // 16 bits: one packet's floats, then rounded
  float* opus_clip = nullptr;  // the soft clip's state, a value per channel, from 0
  kadex_flac::FlacStream* flac = nullptr;  // owns the file once open
  SpeexStream* speex = nullptr;
  OpusMultistream* multistream = nullptr;
  int channels = 0;
  long rate = 0;
  bool want_float = false;
  bool vorbis_order = false;  // channels to reorder for WAV
  bool ends_whole = false;    // the file's last page ends its stream
  uint32_t frame_bytes = 0;
  uint32_t least_room = 0;  // bytes a read needs
};

kadex_plugin::String16 g_summary;

// ---- Reading the file -------------------------------------------------------

int OpusRead(void* pages, unsigned char* out, int bytes) {
  return static_cast<int>(static_cast<PageReader*>(pages)->Read(out, static_cast<size_t>(bytes)));
}

// opusfile reads the file as a stream, front to back, without seeking:
// opened seekable, it would first find each link's end by bisecting on the
// pages' positions, where damage in the middle ends a link early without a
// word (as libvorbisfile does). It reads through a PageReader, which gives
// each link its own serial number. The file stays ours: no close function,
// and Close closes it after opusfile.
constexpr OpusFileCallbacks kOpusCallbacks = {OpusRead, nullptr, nullptr, nullptr};

// A stream starts with the first page of each of its logical streams; the
// first packet of each names its codec. The first Vorbis, Opus, FLAC or
// Speex one decides (one that carries another codec beside it, video say,
// still converts), and its serial number is the stream's. False when there
// is none of them within the first pages.
bool FindCodec(std::FILE* file, Codec* codec, int* serial) {
  constexpr size_t kMostBytes = 256 * 1024;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  bool found = false;
  size_t read = 0;
  for (;;) {
    ogg_page page;
    const int got = ogg_sync_pageout(&sync, &page);
    if (got < 0) continue;  // bytes before a page: skipped
    if (got == 0) {
      if (read >= kMostBytes) break;
      char* at = ogg_sync_buffer(&sync, 4096);
      const size_t n = at != nullptr ? std::fread(at, 1, 4096, file) : 0;
      if (n == 0) break;
      ogg_sync_wrote(&sync, static_cast<long>(n));
      read += n;
      continue;
    }
    if (!ogg_page_bos(&page)) break;  // past the first pages
    ogg_stream_state logical;
    ogg_stream_init(&logical, ogg_page_serialno(&page));
    ogg_packet packet;
    if (ogg_stream_pagein(&logical, &page) == 0 && ogg_stream_packetout(&logical, &packet) == 1) {
      if (packet.bytes >= 8 && std::memcmp(packet.packet, "OpusHead", 8) == 0) {
        *codec = OpusMultistream::Takes(packet.packet, packet.bytes) ? Codec::kOpusMultistream : Codec::kOpus;
        found = true;
      } else if (packet.bytes >= 7 && packet.packet[0] == 1 && std::memcmp(packet.packet + 1, "vorbis", 6) == 0) {
        *codec = Codec::kVorbis;
        found = true;
      } else if (packet.bytes >= 5 && packet.packet[0] == 0x7F && std::memcmp(packet.packet + 1, "FLAC", 4) == 0) {
        *codec = Codec::kFlac;
        found = true;
      } else if (packet.bytes >= 8 && std::memcmp(packet.packet, "Speex   ", 8) == 0) {
        *codec = Codec::kSpeex;
        found = true;
      }
    }
    ogg_stream_clear(&logical);
    if (found) {
      *serial = ogg_page_serialno(&page);
      break;
    }
  }
  ogg_sync_clear(&sync);
  return found;
}

// Whether the file ends with a whole page flagged as the last of its
// stream. Neither library says when a file stops short: a cut inside a page
// leaves an incomplete page they pass over, a cut between pages leaves none,
// and either way they decode to the last whole page and call that the end.
// The last page (at most 65 307 bytes) lies within the file's last 128 KiB;
// bytes after it that hold no page (a tag someone appended) don't count.
bool EndsWithLastPage(std::FILE* file) {
  constexpr int64_t kTailBytes = 128 * 1024;
  if (KadexSeekFile(file, 0, SEEK_END) != 0) return false;
  const int64_t size = KadexTellFile(file);
  if (size <= 0) return false;
  const int64_t start = size > kTailBytes ? size - kTailBytes : 0;
  if (KadexSeekFile(file, start, SEEK_SET) != 0) return false;
  const long tail = static_cast<long>(size - start);
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* at = ogg_sync_buffer(&sync, tail);
  bool whole = false;
  if (at != nullptr && std::fread(at, 1, static_cast<size_t>(tail), file) == static_cast<size_t>(tail)) {
    ogg_sync_wrote(&sync, tail);
    bool last_ends_stream = false;
    long seen = 0;
    for (;;) {
      ogg_page page;
      const long step = ogg_sync_pageseek(&sync, &page);
      if (step == 0) break;  // an incomplete page, or nothing left
      if (step > 0) last_ends_stream = ogg_page_eos(&page) != 0;
      seen += step < 0 ? -step : step;
    }
    // Short of the end: what is left starts a page that never ends.
    whole = seen == tail && last_ends_stream;
  }
  ogg_sync_clear(&sync);
  return whole;
}

void DeleteStream(OggStream* stream) {
  delete stream->vorbis;
  if (stream->opus != nullptr) op_free(stream->opus);
  delete[] stream->opus_pcm;
  delete[] stream->opus_clip;
  if (stream->flac != nullptr) kadex_flac::DeleteStream(stream->flac);
  delete stream->speex;
  delete stream->multistream;
  delete stream->pages;
  if (stream->file != nullptr) std::fclose(stream->file);
  delete stream;
}

bool OpenVorbis(OggStream* stream) {
  stream->vorbis = new (std::nothrow) VorbisStream(stream->file, stream->serial);
  if (stream->vorbis == nullptr || !stream->vorbis->Open(stream->want_float)) return false;
  stream->channels = stream->vorbis->channels();
  stream->rate = stream->vorbis->rate();
  return true;
}

bool OpenOpus(OggStream* stream) {
  stream->pages = new (std::nothrow) PageReader(stream->file);
  if (stream->pages == nullptr) return false;
  stream->opus = op_open_callbacks(stream->pages, &kOpusCallbacks, nullptr, 0, nullptr);
  if (stream->opus == nullptr) return false;
  const OpusHead* head = op_head(stream->opus, -1);
  if (head == nullptr || head->channel_count < 1) return false;
  stream->channels = head->channel_count;
  stream->rate = 48000;
  // Family 1 is Vorbis order; family 255 says nothing of its channels.
  stream->vorbis_order = head->mapping_family == 1;
  // Plain rounding, as the other plugins give 16 bits.
  op_set_dither_enabled(stream->opus, 0);
  if (stream->want_float) return true;
  const size_t samples = size_t{kOpusPacketFrames} * static_cast<size_t>(stream->channels);
  stream->opus_pcm = new (std::nothrow) float[samples];
  stream->opus_clip = new (std::nothrow) float[stream->channels]();
  return stream->opus_pcm != nullptr && stream->opus_clip != nullptr;
}

bool OpenMultistream(OggStream* stream) {
  stream->multistream = new (std::nothrow) OpusMultistream(stream->file, stream->serial);
  if (stream->multistream == nullptr || !stream->multistream->Open(stream->want_float)) return false;
  stream->channels = stream->multistream->channels();
  stream->rate = 48000;
  return true;
}

bool OpenSpeex(OggStream* stream) {
  stream->speex = new (std::nothrow) SpeexStream(stream->file, stream->serial);
  if (stream->speex == nullptr || !stream->speex->Open(stream->want_float)) return false;
  stream->channels = stream->speex->channels();
  stream->rate = stream->speex->rate();
  return true;
}

// ---- Decoding -------------------------------------------------------------

// Whether opus_pcm_soft_clip would leave `pcm` as it is: no sample outside
// -1..1 (nor NaN), and no channel's clip carried over from the last packet.
// It is, for all but loud passages; looking costs a small part of the
// clip's own pass over each channel.
bool SoftClipChangesNothing(const float* pcm, size_t samples, const float* clip, int channels) {
  for (int c = 0; c < channels; ++c) {
    if (clip[c] != 0.0f) return false;
  }
  size_t i = 0;
  bool inside = true;
#if defined(__SSE2__)
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 outside = _mm_setzero_ps();
  for (; i + 4 <= samples; i += 4) {
    // Not (|x| <= 1): true for NaN as well.
    outside = _mm_or_ps(outside, _mm_cmpnle_ps(_mm_andnot_ps(sign, _mm_loadu_ps(pcm + i)), one));
  }
  inside = _mm_movemask_ps(outside) == 0;
#endif
  for (; i < samples; ++i) inside &= pcm[i] >= -1.0f && pcm[i] <= 1.0f;
  return inside;
}

// One packet's floats in 16 bits as opusdec gives them: the soft clip over
// the whole packet, its state running on from packet to packet and from one
// link into the next (op_read would start each link afresh, and a loud
// chain's next link would come out up to 1836 steps from opusdec's for its
// first few ms); then each sample rounded without dither, as op_read
// rounds. opusfile's own conversion, the clip's pass over each channel and
// a call into libm for each sample's rounding, took a sixth of all the
// decoding time; here the clip is skipped where it changes nothing, and
// the samples are rounded eight at a time.
void RoundOpusPacket(OggStream* stream, int frames, unsigned char* out) {
  const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(stream->channels);
  if (!SoftClipChangesNothing(stream->opus_pcm, samples, stream->opus_clip, stream->channels))
    opus_pcm_soft_clip(stream->opus_pcm, frames, stream->channels, stream->opus_clip);
  kadex_round::RoundChannelTo16<kadex_round::Rule::kClipNanHigh>(reinterpret_cast<const unsigned char*>(stream->opus_pcm),
                                                                 sizeof(float), out, sizeof(int16_t),
                                                                 static_cast<int>(samples));
}

// A packet at a time (the room for one is there): floats straight into the
// host's buffer, or for 16 bits into opus_pcm and rounded from there.
Read ReadOpus(OggStream* stream, unsigned char* out, uint32_t room, uint32_t* bytes) {
  float* pcm = stream->want_float ? reinterpret_cast<float*>(out) : stream->opus_pcm;
  const int room_samples = stream->want_float ? static_cast<int>(room / sizeof(float))
                                              : static_cast<int>(kOpusPacketFrames) * stream->channels;
  const int got = op_read_float(stream->opus, pcm, room_samples, nullptr);
  if (got == 0) return Read::kEnd;
  if (got < 0) return Read::kFault;  // OP_HOLE, OP_EBADPACKET, OP_EBADLINK, ...
  const OpusHead* head = op_head(stream->opus, -1);  // the current link's
  if (head == nullptr || head->channel_count != stream->channels) return Read::kFault;
  if (!stream->want_float) RoundOpusPacket(stream, got, out);
  *bytes = static_cast<uint32_t>(got) * stream->frame_bytes;
  return Read::kSamples;
}

Read ReadSome(OggStream* stream, unsigned char* out, uint32_t room, uint32_t* bytes) {
  switch (stream->codec) {
    case Codec::kOpus: return ReadOpus(stream, out, room, bytes);
    case Codec::kOpusMultistream: return stream->multistream->Next(out, room, bytes);
    case Codec::kSpeex: return stream->speex->Next(out, room, bytes);
    default: return stream->vorbis->Next(out, room, bytes);
  }
}

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return KADEX_TEXT("*.ogg;*.oga;*.opus;*.spx"); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  OggStream* stream = new (std::nothrow) OggStream;
  if (stream == nullptr) return 0;
  stream->want_float = info->Bits == -32;
  stream->file = KadexOpenFile(path);
  bool opened = stream->file != nullptr && FindCodec(stream->file, &stream->codec, &stream->serial);
  if (opened) {
    stream->ends_whole = EndsWithLastPage(stream->file);
    opened = KadexSeekFile(stream->file, 0, SEEK_SET) == 0;
  }
  if (opened && stream->codec == Codec::kFlac) {
    std::FILE* file = stream->file;
    stream->file = nullptr;  // the decoder's from here
    stream->flac = kadex_flac::OpenStream(file, kadex_flac::Container::kOgg, info, stream->serial);
    if (stream->flac == nullptr) {
      DeleteStream(stream);
      return 0;
    }
    // The FLAC stream's own format and blocks, with this plugin's stream.
    KadexSetStream(info, stream);
    return 1;
  }
  if (opened) {
    switch (stream->codec) {
      case Codec::kOpus: opened = OpenOpus(stream); break;
      case Codec::kOpusMultistream: opened = OpenMultistream(stream); break;
      case Codec::kSpeex: opened = OpenSpeex(stream); break;
      default: opened = OpenVorbis(stream); break;
    }
  }
  if (!opened || stream->channels > 255) {
    DeleteStream(stream);
    return 0;
  }
  stream->frame_bytes = static_cast<uint32_t>(stream->channels) * (stream->want_float ? 4 : 2);
  const bool opus = stream->codec == Codec::kOpus;
  stream->least_room = opus ? kOpusPacketFrames * stream->frame_bytes : stream->frame_bytes;
  return KadexOpened(info, stream, stream->channels, stream->want_float ? -32 : 16, static_cast<int32_t>(stream->rate),
                     opus ? 3 * stream->least_room : kBufferBytes / stream->frame_bytes * stream->frame_bytes);
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  OggStream* stream = kadex_plugin::StreamOf<OggStream>(info);
  if (stream != nullptr && stream->flac != nullptr)
    return kadex_flac::DecodeBlock(stream->flac, info, end, stream->ends_whole);
  if (stream == nullptr || buffer == nullptr) return KadexHostBufferFault(end);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  const uint32_t size = info->BufferBytes;
  uint32_t filled = 0;
  while (size - filled >= stream->least_room) {
    uint32_t bytes = 0;
    const Read read = ReadSome(stream, out + filled, size - filled, &bytes);
    // A page lost before the first audio page opusfile doesn't report.
    const bool page_lost = stream->pages != nullptr && stream->pages->PageLost();
    if (read == Read::kFault || page_lost) return KadexHostBufferFault(end);
    if (read == Read::kEnd) {
      if (!stream->ends_whole) return KadexHostBufferFault(end);
      *end = 1;
      break;
    }
    filled += bytes;
  }
  const size_t frames = filled / stream->frame_bytes;
  if (stream->want_float) KadexClampUnitSamples(reinterpret_cast<float*>(out), frames * stream->channels);
  if (stream->vorbis_order) KadexVorbisOrderToWav(out, frames, stream->channels, stream->want_float ? 4 : 2);
  return filled;
}

void DescribeLibrary() {
  const char* speex_version = "";
  speex_lib_ctl(SPEEX_LIB_GET_VERSION_STRING, &speex_version);
  g_summary = KADEX_TEXT("Ogg Vorbis, Opus, FLAC and Speex decoder on libavcodec's Vorbis decoder (FFmpeg ") +
              kadex_plugin::Ascii16(VorbisStream::LibraryVersion()) + KADEX_TEXT("), opusfile (") +
              kadex_plugin::Ascii16(opus_get_version_string()) + KADEX_TEXT("), libFLAC ") +
              kadex_plugin::Ascii16(kadex_flac::LibraryVersion()) + KADEX_TEXT(" and libspeex ") +
              kadex_plugin::Ascii16(speex_version) +
              KADEX_TEXT(": 16-bit PCM (FLAC at its own depth), 32-bit float on request, Opus at 48 kHz, "
                         "chained links whole");
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<OggStream, DeleteStream>, {}},
      DescribeLibrary);
}
