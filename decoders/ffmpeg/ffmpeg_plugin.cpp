// Audio decoder plugin for kadex on FFmpeg's libraries (libavformat,
// libavcodec, libavutil, linked statically), on both targets.
//
// Decodes the first audio stream of a file that one of its decoders reads;
// other streams, video among them, are skipped unread. Samples come out in
// the stream's own terms:
//   - integer codecs (FLAC, ALAC, WavPack, TTA, APE, TrueHD, PCM, ...) at
//     their own depth: 8, 16, 24 (packed in 3 bytes) or 32 bits;
//   - floating-point PCM as 32-bit float;
//   - codecs that decode to floats (the lossy ones, DSD) rounded to 16 bits
//     without dither, or as 32-bit float when the host asks;
//   - every integer source as 32-bit float too, when the host asks;
// with the channels interleaved in WAV order. The host owns the sample
// buffer (BufferBytes nonzero), sized to whole frames.
//
// The plugin uses nothing of the C++ runtime library (no operator new, no
// std::string, no exceptions) and is linked without it, so that loading it
// costs no more than loading its code.
//
// The format of the first decoded frame is the format of the whole WAV. A
// stream that changes its rate, channel count or sample format later, a
// decoder or demuxer error, and a stream that ends short of the length its
// container declares all end the conversion with a fault: a count above
// BufferBytes, after which the host removes the output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "container_end.h"
#include "kadex_plugin.h"
#include "ogg_end.h"
#include "plugin_support.h"
#include "round_to_16.h"

namespace {

// The WAV data is little-endian, and the integer samples go out as they lie
// in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV samples are little-endian");

// About this many bytes a block: whole frames, and one line of kadex's
// progress per block.
constexpr uint32_t kBlockBytes = 64 * 1024;

// The decoder's threads on a long stream: one for each core the process may
// run on (its affinity, as libavutil counts it), up to libavcodec's own
// limit. libavcodec decodes the frames of the codecs that allow it (FLAC,
// ALAC, WavPack, TTA, ...) on them, and they go on decoding while the host
// writes; frames still come out in order, so the output is the same as on
// one.
constexpr int kMostDecoderThreads = 16;
// A stream declared shorter than this decodes on one thread: starting the
// threads costs more than they save there, and the first frame comes out
// only once the first packet of each thread is decoded, so a fault in
// them would show in Open rather than in the Decode that reaches it.
constexpr double kThreadedSeconds = 60;

// Channel positions past this are not speakers a WAV reader knows.
constexpr int kMaxChannels = 64;

// What every WAV sample of the stream is made from.
enum class Output {
  kU8,       // unsigned 8-bit, as WAV has it
  kS16,      // signed 16-bit
  kS24,      // signed 24-bit packed in 3 bytes, from left-justified 32-bit
  kS32,      // signed 32-bit
  kFloat,    // 32-bit float, clamped to -1.0..1.0
  kRound16,  // floats rounded to 16 bits
};

int BitsOf(Output output) {
  switch (output) {
    case Output::kU8: return 8;
    case Output::kS24: return 24;
    case Output::kS32: return 32;
    case Output::kFloat: return -32;
    default: return 16;
  }
}

uint32_t BytesOf(Output output) { return static_cast<uint32_t>(BitsOf(output) < 0 ? 4 : BitsOf(output) / 8); }

bool IsFloatPcm(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_PCM_F16LE:
    case AV_CODEC_ID_PCM_F24LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_F64LE:
      return true;
    default:
      return false;
  }
}

// libavcodec hands integer samples wider than 16 bits in 32-bit words,
// left-justified, and says in bits_per_raw_sample how many of the bits are
// the codec's; 0 means all of them. Returns false for a layout the plugin
// has no output for.
bool ChooseOutput(AVSampleFormat format, AVCodecID codec, int raw_bits, bool want_float, Output* output) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      *output = want_float ? Output::kFloat : Output::kU8;
      return true;
    case AV_SAMPLE_FMT_S16:
      *output = want_float ? Output::kFloat : Output::kS16;
      return true;
    case AV_SAMPLE_FMT_S32:
      *output = want_float ? Output::kFloat : raw_bits > 0 && raw_bits <= 24 ? Output::kS24 : Output::kS32;
      return true;
    case AV_SAMPLE_FMT_S64:
      *output = want_float ? Output::kFloat : Output::kS32;
      return true;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
      *output = want_float || IsFloatPcm(codec) ? Output::kFloat : Output::kRound16;
      return true;
    default:
      return false;
  }
}

// Scaled by 2^15, clipped, and rounded to nearest (ties to even), without
// dither: the conversion FFmpeg's own tools make to 16 bits, for floats in
// round_to_16.h (eight at a time where SSE2 is there). Clipping first
// keeps the value within the range of the conversion.
constexpr kadex_round::Rule kRule = kadex_round::Rule::kClipFirst;
using kadex_round::Store16;

int16_t RoundTo16(double v) {
  if (std::isnan(v)) return 0;
  double scaled = v * 32768.0;
  scaled = scaled > 32767.0 ? 32767.0 : scaled < -32768.0 ? -32768.0 : scaled;
  return static_cast<int16_t>(std::lrint(scaled));
}

void Store24(unsigned char* out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v) >> 8;
  out[0] = static_cast<unsigned char>(u);
  out[1] = static_cast<unsigned char>(u >> 8);
  out[2] = static_cast<unsigned char>(u >> 16);
}

void StoreFloat(unsigned char* out, float v) {
  v = KadexClampUnit(v);
  std::memcpy(out, &v, sizeof v);
}

// One channel of `frames` samples from `in` (a sample every `in_step`
// bytes) to `out` (a sample every `out_step` bytes).
template <typename In, typename Convert>
void ConvertChannel(const unsigned char* in, size_t in_step, unsigned char* out, size_t out_step, int frames,
                    Convert convert) {
  for (int f = 0; f < frames; ++f) {
    In v;
    std::memcpy(&v, in, sizeof v);
    convert(out, v);
    in += in_step;
    out += out_step;
  }
}

template <typename In>
void ConvertSamples(Output output, const unsigned char* in, size_t in_step, unsigned char* out, size_t out_step,
                    int frames) {
  switch (output) {
    case Output::kU8:
      ConvertChannel<In>(in, in_step, out, out_step, frames,
                         [](unsigned char* o, In v) { *o = static_cast<unsigned char>(v); });
      break;
    case Output::kS16:
      ConvertChannel<In>(in, in_step, out, out_step, frames,
                         [](unsigned char* o, In v) { Store16(o, static_cast<int16_t>(v)); });
      break;
    case Output::kS24:
      ConvertChannel<In>(in, in_step, out, out_step, frames,
                         [](unsigned char* o, In v) { Store24(o, static_cast<int32_t>(v)); });
      break;
    case Output::kS32:
      ConvertChannel<In>(in, in_step, out, out_step, frames, [](unsigned char* o, In v) {
        // 64-bit samples keep their top 32 bits.
        const int32_t s = sizeof(In) == 8 ? static_cast<int32_t>(static_cast<int64_t>(v) >> 32)
                                          : static_cast<int32_t>(v);
        std::memcpy(o, &s, sizeof s);
      });
      break;
    case Output::kFloat:
      ConvertChannel<In>(in, in_step, out, out_step, frames, [](unsigned char* o, In v) {
        // Integers scaled to -1.0..1.0 by their full scale.
        if constexpr (std::is_same_v<In, uint8_t>) {
          StoreFloat(o, (static_cast<int>(v) - 128) / 128.0f);
        } else if constexpr (std::is_same_v<In, int16_t>) {
          StoreFloat(o, v / 32768.0f);
        } else if constexpr (std::is_same_v<In, int32_t>) {
          StoreFloat(o, static_cast<float>(v / 2147483648.0));
        } else if constexpr (std::is_same_v<In, int64_t>) {
          StoreFloat(o, static_cast<float>(static_cast<double>(v) / 9223372036854775808.0));
        } else {
          StoreFloat(o, static_cast<float>(v));
        }
      });
      break;
    case Output::kRound16:
      // Chosen for floating-point samples only.
      if constexpr (std::is_same_v<In, float>) {
        kadex_round::RoundChannelTo16<kRule>(in, in_step, out, out_step, frames);
      } else if constexpr (std::is_floating_point_v<In>) {
        ConvertChannel<In>(in, in_step, out, out_step, frames,
                           [](unsigned char* o, In v) { Store16(o, RoundTo16(v)); });
      }
      break;
  }
}

// For each WAV position, the decoder's channel that goes there. libavcodec
// puts the channels of a layout it knows in its native order, which is
// WAV's speaker order; a layout given channel by channel (custom order) is
// sorted into that order too when every channel in it is a distinct
// speaker. Anything else keeps the decoder's order.
bool WavOrder(const AVChannelLayout& layout, int channels, int* order) {
  for (int k = 0; k < channels; ++k) order[k] = k;
  if (layout.order != AV_CHANNEL_ORDER_CUSTOM || layout.nb_channels != channels) return true;
  uint64_t seen = 0;
  for (int k = 0; k < channels; ++k) {
    const int id = layout.u.map[k].id;
    if (id < 0 || id >= 64 || (seen & (uint64_t{1} << id)) != 0) return true;
    seen |= uint64_t{1} << id;
  }
  // Insertion sort by speaker: a handful of channels.
  for (int k = 1; k < channels; ++k) {
    const int moving = order[k];
    int j = k;
    for (; j > 0 && layout.u.map[order[j - 1]].id > layout.u.map[moving].id; --j) order[j] = order[j - 1];
    order[j] = moving;
  }
  return true;
}

struct MendedReader;

struct FfmpegStream {
  AVFormatContext* format = nullptr;
  // libavformat's reader of a file whose header the plugin mends, and the
  // mend (null for every other file).
  AVIOContext* mended_io = nullptr;
  MendedReader* mended = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;

  // The WAV's format, from the first frame.
  int rate = 0;
  int channels = 0;
  AVSampleFormat sample_format = AV_SAMPLE_FMT_NONE;
  Output output = Output::kS16;
  int order[kMaxChannels] = {};
  uint32_t frame_bytes = 0;
  uint32_t buffer_bytes = 0;

  // Samples of `frame` handed out so far; the frame is spent when all are.
  int frame_offset = 0;
  bool frame_held = false;
  bool draining = false;  // the demuxer is done; the decoder gives what it holds
  bool ended = false;

  // The stream's length as its container declares it (0: not declared),
  // and how far the packets read reach, in the stream's time base.
  int64_t declared_duration = 0;
  int64_t first_time = AV_NOPTS_VALUE;
  int64_t last_end = AV_NOPTS_VALUE;
  int64_t longest_packet = 0;
  // Some packet carried no duration (ALAC in CAF, say): its length is then
  // known only as the decoder's frame.
  bool packet_without_duration = false;
  // Whether a packet's length is the allowance at the end: not for PCM,
  // whose demuxers cut packets of many sample frames each.
  bool whole_frames = false;
  // The file ends before what its container declares (container_end.h,
  // and an Ogg file's last page).
  bool container_cut = false;
  // Samples the decoder must deliver where the container counts them (an
  // Ogg stream's final granule position, a Musepack stream's header; 0: no
  // count), what it delivered, and its longest frame, the allowance.
  int64_t declared_samples = 0;
  int64_t decoded_samples = 0;
  int64_t longest_frame = 0;
  // The libraries' failed allocations before the stream was opened: one
  // more fails the conversion (a library may go on without what it could
  // not allocate, an index, say).
  size_t failed_allocations = 0;
};

FfmpegStream* NewStream() {
  void* memory = std::malloc(sizeof(FfmpegStream));
  return memory != nullptr ? new (memory) FfmpegStream : nullptr;
}

void FreeMended(FfmpegStream* stream);

void FreeStream(FfmpegStream* stream) {
  av_frame_free(&stream->frame);
  av_packet_free(&stream->packet);
  avcodec_free_context(&stream->codec);
  avformat_close_input(&stream->format);
  FreeMended(stream);
  stream->~FfmpegStream();
  std::free(stream);
}

enum class Next { kFrame, kEnd, kFault };

// Notes how far the stream's packets reach, for the length check at the end.
void NotePacket(FfmpegStream* stream, const AVPacket* packet) {
  const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (time == AV_NOPTS_VALUE) return;
  if (stream->first_time == AV_NOPTS_VALUE || time < stream->first_time) stream->first_time = time;
  // Saturating: a damaged file's timestamps can be anything.
  const int64_t end = av_sat_add64(time, packet->duration > 0 ? packet->duration : 0);
  if (stream->last_end == AV_NOPTS_VALUE || end > stream->last_end) stream->last_end = end;
  if (packet->duration > stream->longest_packet) stream->longest_packet = packet->duration;
  if (packet->duration <= 0) stream->packet_without_duration = true;
}

// At the end of the demuxer's data: whether the stream is whole. An I/O
// error, or packets that stop short of the length the container declares
// (by more than a packet, so that an encoder's rounding of the last one
// passes; by nothing for PCM, whose packets hold many frames), and a
// container that declares more than the file holds, make a stream that
// ended early. Where packets carry no durations, the last one reaches as
// far as a frame of the decoder's (the longest so far, in the stream's
// time base); the container's count includes the encoder's padding of the
// last packet, which a frame holds whole.
bool EndedWhole(const FfmpegStream* stream) {
  if (stream->format->pb != nullptr && stream->format->pb->error < 0) return false;
  if (stream->container_cut) return false;
  if (stream->declared_duration <= 0) return true;
  if (stream->last_end == AV_NOPTS_VALUE) return false;
  int64_t allowance = stream->longest_packet;
  const AVStream* audio = stream->format->streams[stream->stream_index];
  if (stream->packet_without_duration && audio->codecpar->sample_rate > 0) {
    allowance = FFMAX(allowance, av_rescale_q(stream->longest_frame, AVRational{1, audio->codecpar->sample_rate},
                                              audio->time_base));
  }
  const int64_t reached = av_sat_add64(av_sat_sub64(stream->last_end, stream->first_time),
                                       stream->whole_frames ? 0 : allowance);
  return reached >= stream->declared_duration;
}

// At the decoder's end: whether it delivered the samples the container
// counts, within one frame.
bool DecodedWhole(const FfmpegStream* stream) {
  return stream->declared_samples <= 0 ||
         av_sat_add64(stream->decoded_samples, stream->longest_frame) >= stream->declared_samples;
}

// The next decoded frame of the chosen stream into stream->frame. Every
// error libavformat or libavcodec reports before the end of the data is a
// fault: kadex converts a file whole or not at all.
Next NextFrame(FfmpegStream* stream) {
  for (;;) {
    const int received = avcodec_receive_frame(stream->codec, stream->frame);
    if (received == 0) {
      // A frame the decoder concealed damage in (a checksum that failed,
      // say) is no frame of the file.
      if (stream->frame->decode_error_flags != 0 || (stream->frame->flags & AV_FRAME_FLAG_CORRUPT) != 0)
        return Next::kFault;
      if (stream->frame->nb_samples <= 0) {
        av_frame_unref(stream->frame);
        continue;
      }
      stream->decoded_samples += stream->frame->nb_samples;
      if (stream->frame->nb_samples > stream->longest_frame) stream->longest_frame = stream->frame->nb_samples;
      return Next::kFrame;
    }
    if (received == AVERROR_EOF) return DecodedWhole(stream) ? Next::kEnd : Next::kFault;
    if (received != AVERROR(EAGAIN)) return Next::kFault;
    if (stream->draining) return Next::kFault;  // a decoder that wants input after the end

    const int read = av_read_frame(stream->format, stream->packet);
    if (read == AVERROR_EOF) {
      if (!EndedWhole(stream)) return Next::kFault;
      stream->draining = true;
      if (avcodec_send_packet(stream->codec, nullptr) < 0) return Next::kFault;
      continue;
    }
    if (read < 0) return Next::kFault;
    if (stream->packet->stream_index != stream->stream_index) {
      av_packet_unref(stream->packet);
      continue;
    }
    NotePacket(stream, stream->packet);
    const int sent = avcodec_send_packet(stream->codec, stream->packet);
    av_packet_unref(stream->packet);
    if (sent < 0) return Next::kFault;
  }
}

// True while the frame is in the format the WAV was opened with.
bool SameFormat(const FfmpegStream* stream, const AVFrame* frame) {
  if (frame->sample_rate != stream->rate || frame->ch_layout.nb_channels != stream->channels ||
      frame->format != stream->sample_format) {
    return false;
  }
  // The same count in another arrangement of speakers must keep the order.
  int order[kMaxChannels];
  WavOrder(frame->ch_layout, stream->channels, order);
  return std::memcmp(order, stream->order, sizeof(int) * stream->channels) == 0;
}

// Converts `frames` frames of stream->frame, from stream->frame_offset on,
// into out.
void ConvertFrames(const FfmpegStream* stream, unsigned char* out, int frames) {
  const AVFrame* frame = stream->frame;
  const AVSampleFormat format = stream->sample_format;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const size_t in_bytes = static_cast<size_t>(av_get_bytes_per_sample(format));
  const size_t in_step = planar ? in_bytes : in_bytes * stream->channels;
  const size_t out_bytes = BytesOf(stream->output);
  for (int k = 0; k < stream->channels; ++k) {
    const int c = stream->order[k];
    const unsigned char* in = planar ? frame->extended_data[c] : frame->extended_data[0] + c * in_bytes;
    in += static_cast<size_t>(stream->frame_offset) * in_step;
    unsigned char* to = out + k * out_bytes;
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_U8: ConvertSamples<uint8_t>(stream->output, in, in_step, to, stream->frame_bytes, frames); break;
      case AV_SAMPLE_FMT_S16: ConvertSamples<int16_t>(stream->output, in, in_step, to, stream->frame_bytes, frames); break;
      case AV_SAMPLE_FMT_S32: ConvertSamples<int32_t>(stream->output, in, in_step, to, stream->frame_bytes, frames); break;
      case AV_SAMPLE_FMT_S64: ConvertSamples<int64_t>(stream->output, in, in_step, to, stream->frame_bytes, frames); break;
      case AV_SAMPLE_FMT_FLT: ConvertSamples<float>(stream->output, in, in_step, to, stream->frame_bytes, frames); break;
      case AV_SAMPLE_FMT_DBL: ConvertSamples<double>(stream->output, in, in_step, to, stream->frame_bytes, frames); break;
      default: break;  // ruled out in Open
    }
  }
}

// Whether a stream of an MPEG program stream is video by its start code
// (0x1E0 to 0x1EF, the stream's id). libavformat types such a stream by
// probing its packets with the demuxers built in, and with no video
// demuxer here a picture's bytes may pass for MPEG audio.
bool IsProgramStreamVideo(const AVFormatContext* format, const AVStream* stream) {
  return std::strcmp(format->iformat->name, "mpeg") == 0 && stream->id >= 0x1E0 && stream->id <= 0x1EF;
}

// The first audio stream that a decoder here reads; -1 when there is none.
int FirstAudioStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* codec = format->streams[i]->codecpar;
    if (codec->codec_type == AVMEDIA_TYPE_AUDIO && avcodec_find_decoder(codec->codec_id) != nullptr &&
        !IsProgramStreamVideo(format, format->streams[i]))
      return static_cast<int>(i);
  }
  return -1;
}

// A WAV file states its data's length in bytes, but libavformat keeps that
// to itself when the file is shorter than it says (it reads such a file as
// a stream): so the plugin reads the size of the "data" chunk itself. 0
// where the header leaves the length open (0 or 0xFFFFFFFF, as a WAV
// written to a pipe has it) or the file is no RIFF WAV.
int64_t WavDataBytes(const char* url) {
  AVIOContext* io = nullptr;
  if (avio_open(&io, url, AVIO_FLAG_READ) < 0) return 0;
  int64_t bytes = 0;
  unsigned char riff[12];
  if (avio_read(io, riff, sizeof riff) == sizeof riff && std::memcmp(riff, "RIFF", 4) == 0 &&
      std::memcmp(riff + 8, "WAVE", 4) == 0) {
    // A bound on the chunks ahead of the data, for a header that loops.
    for (int chunk = 0; chunk < 256; ++chunk) {
      unsigned char head[8];
      if (avio_read(io, head, sizeof head) != sizeof head) break;
      const uint32_t size = static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                            static_cast<uint32_t>(head[6]) << 16 | static_cast<uint32_t>(head[7]) << 24;
      if (std::memcmp(head, "data", 4) == 0) {
        bytes = size == 0xFFFFFFFFu ? 0 : size;
        break;
      }
      if (avio_skip(io, static_cast<int64_t>(size) + (size & 1)) < 0) break;
    }
  }
  avio_closep(&io);
  return bytes;
}

// The input once more, for reading the container's own fields apart from
// the demuxer.
struct SideReader {
  AVIOContext* io = nullptr;
  uint64_t size = 0;
};

size_t SideReadAt(void* context, uint64_t at, unsigned char* out, size_t count) {
  AVIOContext* io = static_cast<SideReader*>(context)->io;
  if (avio_seek(io, static_cast<int64_t>(at), SEEK_SET) < 0) return 0;
  size_t got = 0;
  while (got < count) {
    const int chunk = count - got > (1u << 30) ? 1 << 30 : static_cast<int>(count - got);
    const int n = avio_read(io, out + got, chunk);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// A VOC file whose one block of samples (type 9) states its size 8 bytes
// short of the samples in it, as sox writes it: the block runs on to the
// terminator that ends the file, where those 8 bytes are no block of their
// own. libavformat believes the size and drops the last samples (libsndfile
// reads to the terminator). Returns the offset of the block's 24-bit size
// and sets the size the block really has; 0 for every other file.
int64_t VocUnderstatedBlock(const KadexFile* file, uint32_t* size) {
  unsigned char head[22];
  if (!KadexReadWhole(file, 0, head, sizeof head) || std::memcmp(head, "Creative Voice File\x1A", 20) != 0) return 0;
  const uint64_t at = static_cast<uint64_t>(head[20]) | static_cast<uint64_t>(head[21]) << 8;
  unsigned char block[4];
  if (!KadexReadWhole(file, at, block, sizeof block) || block[0] != 9) return 0;
  const uint32_t stated = static_cast<uint32_t>(block[1]) | static_cast<uint32_t>(block[2]) << 8 |
                          static_cast<uint32_t>(block[3]) << 16;
  constexpr uint32_t kShort = 8;
  const uint64_t stated_end = at + 4 + stated;
  unsigned char tail[kShort + 1];
  if (stated_end + sizeof tail != file->size || !KadexReadWhole(file, stated_end, tail, sizeof tail) ||
      tail[kShort] != 0 || stated + kShort > 0xFFFFFF) {
    return 0;
  }
  // A block of its own there: a known type whose size ends it at the
  // terminator.
  const uint32_t next = static_cast<uint32_t>(tail[1]) | static_cast<uint32_t>(tail[2]) << 8 |
                        static_cast<uint32_t>(tail[3]) << 16;
  if (tail[0] >= 1 && tail[0] <= 9 && next == kShort - 4) return 0;
  *size = stated + kShort;
  return static_cast<int64_t>(at + 1);
}

// The input through the file protocol, for libavformat, with the bytes of
// one field read as `patch` (the mended size of a VOC block).
struct MendedReader {
  AVIOContext* file = nullptr;
  int64_t patch_at = 0;
  unsigned char patch[3] = {};
};

int MendedRead(void* opaque, uint8_t* buffer, int size) {
  MendedReader* reader = static_cast<MendedReader*>(opaque);
  const int64_t at = avio_tell(reader->file);
  const int got = avio_read(reader->file, buffer, size);
  if (got <= 0) return got == 0 ? AVERROR_EOF : got;
  for (int k = 0; k < 3; ++k) {
    const int64_t i = reader->patch_at + k - at;
    if (i >= 0 && i < got) buffer[i] = reader->patch[k];
  }
  return got;
}

int64_t MendedSeek(void* opaque, int64_t offset, int whence) {
  MendedReader* reader = static_cast<MendedReader*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return avio_size(reader->file);
  return avio_seek(reader->file, offset, whence & ~AVSEEK_FORCE);
}

void FreeMended(FfmpegStream* stream) {
  if (stream->mended_io != nullptr) {
    av_freep(&stream->mended_io->buffer);
    avio_context_free(&stream->mended_io);
  }
  if (stream->mended != nullptr) {
    avio_closep(&stream->mended->file);
    av_freep(&stream->mended);
  }
}

// Where a file's header needs mending (VocUnderstatedBlock), a format
// context that reads it through MendedRead; otherwise nothing. False when
// memory runs out.
bool PrepareMendedReading(FfmpegStream* stream, const char* url) {
  SideReader side;
  if (avio_open(&side.io, url, AVIO_FLAG_READ) < 0) return true;  // the demuxer finds out
  const int64_t size = avio_size(side.io);
  uint32_t block_size = 0;
  int64_t patch_at = 0;
  if (size > 0) {
    side.size = static_cast<uint64_t>(size);
    const KadexFile file{&side, SideReadAt, side.size};
    patch_at = VocUnderstatedBlock(&file, &block_size);
  }
  if (patch_at == 0) {
    avio_closep(&side.io);
    return true;
  }
  avio_seek(side.io, 0, SEEK_SET);
  MendedReader* reader = static_cast<MendedReader*>(av_mallocz(sizeof(MendedReader)));
  if (reader == nullptr) {
    avio_closep(&side.io);
    return false;
  }
  reader->file = side.io;
  reader->patch_at = patch_at;
  reader->patch[0] = static_cast<unsigned char>(block_size);
  reader->patch[1] = static_cast<unsigned char>(block_size >> 8);
  reader->patch[2] = static_cast<unsigned char>(block_size >> 16);
  stream->mended = reader;
  constexpr int kReadBytes = 32 * 1024;
  unsigned char* buffer = static_cast<unsigned char*>(av_malloc(kReadBytes));
  if (buffer == nullptr) return false;
  stream->mended_io = avio_alloc_context(buffer, kReadBytes, 0, reader, MendedRead, nullptr, MendedSeek);
  if (stream->mended_io == nullptr) {
    av_free(buffer);
    return false;
  }
  stream->format = avformat_alloc_context();
  if (stream->format == nullptr) return false;
  stream->format->pb = stream->mended_io;
  stream->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  return true;
}

// A Musepack SV8 stream header: the samples of the stream, less the
// encoder's silence at its start; 0 when there is none.
int64_t MusepackSamples(const KadexFile* file) {
  unsigned char head[64];
  const size_t got = file->read_at(file->context, 0, head, sizeof head);
  if (got < 16 || std::memcmp(head, "MPCKSH", 6) != 0) return 0;
  // After the key: the packet's size, a CRC, the version, then the counts,
  // each number 7 bits a byte, high bit set on all bytes but the last.
  size_t at = 6;
  auto number = [&](uint64_t* v) {
    *v = 0;
    for (int k = 0; k < 9 && at < got; ++k) {
      const unsigned char b = head[at++];
      *v = *v << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  uint64_t size, samples, silence;
  if (!number(&size)) return 0;
  at += 5;
  if (!number(&samples) || !number(&silence) || silence > samples || samples > INT64_MAX) return 0;
  return static_cast<int64_t>(samples - silence);
}

// A Musepack SV8 file cut short: a packet (a 2-letter key and a size, 7
// bits a byte, that counts the key and itself) that runs past the end of
// the file, or packets that end with the file before the stream-end packet
// ("SE"). libavformat hands on the part of a packet that is there, and the
// decoder decodes it whole, as if the rest were silence.
bool MusepackCut(const KadexFile* file) {
  uint64_t at = 4;  // after "MPCK"
  while (at < file->size) {
    unsigned char head[11];
    const size_t got = file->read_at(file->context, at, head, sizeof head);
    if (got < 3) return true;
    uint64_t size = 0;
    size_t k = 2;
    for (; k < got && k < sizeof head; ++k) {
      size = size << 7 | (head[k] & 0x7F);
      if ((head[k] & 0x80) == 0) break;
    }
    if (k >= got || k == sizeof head) return true;  // the size itself is cut off
    if (size < k + 1) return false;                  // no packet: not a stream to judge
    if (size > file->size - at) return true;
    if (std::memcmp(head, "SE", 2) == 0) return false;
    at += size;
  }
  return true;
}

// What the container's own fields say the file lacks: whether it is cut
// (container_end.h; an Ogg file whose last page isn't whole or doesn't end
// its stream), and the samples it counts.
void ReadContainerEnd(FfmpegStream* stream, const char* url) {
  SideReader reader;
  if (avio_open(&reader.io, url, AVIO_FLAG_READ) < 0) return;
  const int64_t size = avio_size(reader.io);
  if (size > 0) {
    reader.size = static_cast<uint64_t>(size);
    const KadexFile file{&reader, SideReadAt, reader.size};
    const char* name = stream->format->iformat->name;
    if (std::strcmp(name, "ogg") == 0) {
      const size_t head_bytes = reader.size < 65536 ? static_cast<size_t>(reader.size) : 65536;
      const size_t tail_bytes = reader.size < KADEX_OGG_MAX_PAGE ? static_cast<size_t>(reader.size) : KADEX_OGG_MAX_PAGE;
      unsigned char* head = static_cast<unsigned char*>(std::malloc(head_bytes + tail_bytes));
      if (head != nullptr) {
        unsigned char* tail = head + head_bytes;
        const size_t head_got = SideReadAt(&reader, 0, head, head_bytes);
        const size_t tail_got = SideReadAt(&reader, reader.size - tail_bytes, tail, tail_bytes);
        const OggEnd end = KadexOggFindEnd(head, head_got, tail, tail_got);
        stream->container_cut = !end.ends_stream;
        // The last page's granule position counts this stream's samples
        // only when it is the file's one stream; it counts the encoder's
        // delay at the start too (Opus's pre-skip), which the decoder
        // drops.
        if (stream->format->nb_streams == 1) {
          stream->declared_samples =
              end.final_position - stream->format->streams[0]->codecpar->initial_padding;
        }
        std::free(head);
      }
    } else if (std::strcmp(name, "mpc8") == 0) {
      stream->declared_samples = MusepackSamples(&file);
      stream->container_cut = MusepackCut(&file);
    } else {
      stream->container_cut = KadexContainerIsCut(&file) != 0;
    }
  }
  avio_closep(&reader.io);
}

// The length the container declares for `audio`, in its time base; 0 when
// it declares none.
int64_t DeclaredDuration(const AVFormatContext* format, const AVStream* audio, int64_t header_duration,
                         const char* url) {
  if (header_duration > 0) return header_duration;
  const AVCodecParameters* codec = audio->codecpar;
  const bool per_sample = audio->time_base.num == 1 && audio->time_base.den == codec->sample_rate;
  if (!per_sample) return 0;
  if (std::strcmp(format->iformat->name, "wav") == 0 && av_get_exact_bits_per_sample(codec->codec_id) > 0 &&
      codec->block_align > 0) {
    return WavDataBytes(url) / codec->block_align;
  }
  // CAF states it as a count of sample frames only.
  if (std::strcmp(format->iformat->name, "caf") == 0 && audio->nb_frames > 0) return audio->nb_frames;
  return 0;
}

// Opens the file, the decoder, and decodes the first frame, whose format
// becomes the WAV's. Returns null when the file isn't one the plugin reads.
FfmpegStream* OpenStream(const char* url, bool want_float) {
  FfmpegStream* stream = NewStream();
  if (stream == nullptr) return nullptr;
  stream->failed_allocations = av_alloc_failures();
  // No index of the packets read: the stream is read once, in order, and
  // libavformat's index of a raw stream (FLAC, AC-3, ...) grows with the
  // file's length, a megabyte an hour. A container's own table (an MP4's)
  // is read whatever this says.
  if (!PrepareMendedReading(stream, url)) {
    FreeStream(stream);
    return nullptr;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "indexmem", "0", 0);
  const int opened = avformat_open_input(&stream->format, url, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    FreeStream(stream);
    return nullptr;
  }
  // What the demuxer read in the file's header, before libavformat adds
  // its own estimates (from the bit rate, say) of the streams' lengths.
  const unsigned header_streams = stream->format->nb_streams;
  int64_t* declared = static_cast<int64_t*>(std::calloc(header_streams + 1, sizeof(int64_t)));
  if (declared == nullptr) {
    FreeStream(stream);
    return nullptr;
  }
  for (unsigned i = 0; i < header_streams; ++i) {
    const int64_t d = stream->format->streams[i]->duration;
    declared[i] = d == AV_NOPTS_VALUE ? 0 : d;
  }
  stream->stream_index = avformat_find_stream_info(stream->format, nullptr) < 0 ? -1 : FirstAudioStream(stream->format);
  if (stream->stream_index >= 0 && static_cast<unsigned>(stream->stream_index) < header_streams) {
    stream->declared_duration = DeclaredDuration(stream->format, stream->format->streams[stream->stream_index],
                                                 declared[stream->stream_index], url);
  }
  std::free(declared);
  if (stream->stream_index < 0) {
    FreeStream(stream);
    return nullptr;
  }
  ReadContainerEnd(stream, url);
  {
    const AVCodecID id = stream->format->streams[stream->stream_index]->codecpar->codec_id;
    stream->whole_frames = id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT;
  }
  for (unsigned i = 0; i < stream->format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream->stream_index) stream->format->streams[i]->discard = AVDISCARD_ALL;
  }

  const AVStream* audio = stream->format->streams[stream->stream_index];
  const AVCodec* decoder = avcodec_find_decoder(audio->codecpar->codec_id);
  stream->codec = avcodec_alloc_context3(decoder);
  stream->packet = av_packet_alloc();
  stream->frame = av_frame_alloc();
  if (stream->codec == nullptr || stream->packet == nullptr || stream->frame == nullptr ||
      avcodec_parameters_to_context(stream->codec, audio->codecpar) < 0) {
    FreeStream(stream);
    return nullptr;
  }
  stream->codec->pkt_timebase = audio->time_base;
  const double declared_seconds = static_cast<double>(stream->declared_duration) * av_q2d(audio->time_base);
  stream->codec->thread_count =
      declared_seconds >= kThreadedSeconds ? av_clip(av_cpu_count(), 1, kMostDecoderThreads) : 1;
  // Checksums checked, and every error the decoder finds reported rather
  // than concealed: a file converts whole or not at all.
  stream->codec->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
  if (avcodec_open2(stream->codec, decoder, nullptr) < 0 || NextFrame(stream) != Next::kFrame) {
    FreeStream(stream);
    return nullptr;
  }

  const AVFrame* first = stream->frame;
  stream->rate = first->sample_rate;
  stream->channels = first->ch_layout.nb_channels;
  stream->sample_format = static_cast<AVSampleFormat>(first->format);
  if (stream->rate < 1 || stream->channels < 1 || stream->channels > kMaxChannels ||
      !ChooseOutput(stream->sample_format, audio->codecpar->codec_id, stream->codec->bits_per_raw_sample, want_float,
                    &stream->output)) {
    FreeStream(stream);
    return nullptr;
  }
  if (av_alloc_failures() != stream->failed_allocations) {
    FreeStream(stream);
    return nullptr;
  }
  WavOrder(first->ch_layout, stream->channels, stream->order);
  stream->frame_bytes = BytesOf(stream->output) * static_cast<uint32_t>(stream->channels);
  stream->buffer_bytes = (kBlockBytes > stream->frame_bytes ? kBlockBytes / stream->frame_bytes : 1) * stream->frame_bytes;
  stream->frame_held = true;
  return stream;
}

constexpr KadexChar kSummaryStart[] = KADEX_TEXT("Audio decoder on FFmpeg ");
constexpr KadexChar kSummaryEnd[] = KADEX_TEXT(
    " (libavformat, libavcodec): integer codecs at their own depth, 16-bit for lossy codecs, "
    "32-bit float on request");
constexpr size_t kMostVersionUnits = 40;
KadexChar g_summary[sizeof kSummaryStart / sizeof(KadexChar) + kMostVersionUnits + sizeof kSummaryEnd / sizeof(KadexChar)];

// Built on the first Open, so that a walk past the plugin does no work.
void DescribeLibrary() {
  if (g_summary[0] != 0) return;
  KadexChar* out = g_summary;
  for (const KadexChar* c = kSummaryStart; *c != 0; ++c) *out++ = *c;
  const char* version = av_version_info();
  for (size_t i = 0; version[i] != 0 && i < kMostVersionUnits; ++i) *out++ = static_cast<unsigned char>(version[i]);
  for (const KadexChar* c = kSummaryEnd; *c != 0; ++c) *out++ = *c;
  *out = 0;
}

// The files of the demuxers built in, and the containers whose soundtrack it
// converts.
constexpr KadexChar kExtensions[] = KADEX_TEXT(
    "*.m4a;*.m4b;*.m4r;*.m4v;*.mp4;*.f4v;*.3gp;*.3g2;*.mov;*.aac;*.adts;*.latm;*.alac;*.wma;*.asf;*.wmv;*.ape;*.wv;*.tta;"
    "*.tak;*.ac3;*.eac3;*.ec3;*.dts;*.dtshd;*.thd;*.mlp;*.mka;*.mkv;*.webm;*.weba;*.mpc;*.shn;*.caf;*.dsf;*.dff;"
    "*.ra;*.rm;*.au;*.snd;*.amr;*.awb;*.oma;*.aea;*.xwma;*.voc;*.w64;*.wav;*.wave;*.rf64;*.aif;*.aiff;*.aifc;*.flac;"
    "*.ogg;*.oga;*.ogv;*.opus;*.spx;*.mp3;*.mp2;*.mp1;*.mpa;*.gsm;*.sbc;*.avi;*.flv;*.ts;*.m2ts;*.mts;*.mpg;*.mpeg;"
    "*.vob;*.mxf;*.nut;*.wtv;*.vqf;*.sph;*.nist;*.ircam;*.avr;*.hca;*.dfpwm;*.qcp;*.8svx;*.iff;*.pvf;*.wve");

const KadexChar* KADEX_CALL GetSummary() { return g_summary; }

const KadexChar* KADEX_CALL GetExtensions() { return kExtensions; }

// No single allocation of the libraries may pass this. A damaged header
// can declare tables of any size, which libavformat would otherwise try to
// allocate whole (2 GB for one MP4 chunk table, found by fuzzing); the
// largest a real file needs, the index of a day-long video's track, is a
// fraction of it.
constexpr size_t kMostAllocation = 256u << 20;
// Nor may all they hold at once pass this (the recipe's allocator counts
// it): a damaged file can declare many tables each under the bound above.
// A day-long video with its soundtrack needs about 250 MB of index. An
// allocation either bound refuses fails the conversion.
constexpr size_t kMostHeld = 512u << 20;

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  // kadex's standard error is its own: the libraries say nothing there.
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(kMostAllocation);
  av_max_alloc_total(kMostHeld);
  DescribeLibrary();
  // Through the file protocol by name: a path such as "a:b.m4a" would
  // otherwise name a protocol "a".
  char* url = KadexUtf8WithPrefix("file:", path);
  if (url == nullptr) return 0;
  FfmpegStream* stream = OpenStream(url, info->Bits == -32);
  std::free(url);
  if (stream == nullptr) return 0;
  return KadexOpened(info, stream, stream->channels, BitsOf(stream->output), stream->rate, stream->buffer_bytes);
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  FfmpegStream* stream = kadex_plugin::StreamOf<FfmpegStream>(info);
  if (stream == nullptr || buffer == nullptr || stream->ended) {
    *end = 1;
    return 0;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint32_t filled = 0;
  while (filled < stream->buffer_bytes) {
    if (!stream->frame_held) {
      const Next next = NextFrame(stream);
      if (next == Next::kFault || av_alloc_failures() != stream->failed_allocations) {
        stream->ended = true;
        return KadexHostBufferFault(end);
      }
      if (next == Next::kEnd) {
        stream->ended = true;
        break;
      }
      if (!SameFormat(stream, stream->frame)) {
        stream->ended = true;
        return KadexHostBufferFault(end);
      }
      stream->frame_held = true;
      stream->frame_offset = 0;
    }
    const int room = static_cast<int>((stream->buffer_bytes - filled) / stream->frame_bytes);
    const int left = stream->frame->nb_samples - stream->frame_offset;
    const int frames = left < room ? left : room;
    ConvertFrames(stream, out + filled, frames);
    filled += static_cast<uint32_t>(frames) * stream->frame_bytes;
    stream->frame_offset += frames;
    if (stream->frame_offset == stream->frame->nb_samples) {
      av_frame_unref(stream->frame);
      stream->frame_held = false;
    }
  }
  if (stream->ended) *end = 1;
  return filled;
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<FfmpegStream, FreeStream>, {}});
}
