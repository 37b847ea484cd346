#include "vorbis_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

#include "round_to_16.h"

// libavcodec's Vorbis decoder (vorbis_codec_list.cpp).
const AVCodec* VorbisDecoder();

namespace {

// A packet's first byte and the codec's name start each header.
constexpr char kIdentification[] = "\x01vorbis";
constexpr char kComment[] = "\x03vorbis";
constexpr char kSetup[] = "\x05vorbis";
constexpr size_t kSignatureBytes = 7;

bool StartsWith(const ogg_packet& packet, const char* signature) {
  return packet.bytes >= static_cast<long>(kSignatureBytes) &&
         std::memcmp(packet.packet, signature, kSignatureBytes) == 0;
}

// Granule positions past any real stream's (2^48 samples: 200 years at
// 44.1 kHz) are bounded, so that a damaged one can't overflow the
// arithmetic.
constexpr int64_t kMostPosition = int64_t{1} << 48;
int64_t Bounded(int64_t position) { return std::min(std::max(position, -kMostPosition), kMostPosition); }

// No single allocation of the library may pass this, nor may all it holds
// at once pass the second: the bounds 30-ffmpeg sets its copy of the
// library. An allocation either refuses fails the conversion.
constexpr size_t kMostAllocation = 256u << 20;
constexpr size_t kMostHeld = 512u << 20;

// A header's size in the Xiph lacing of the decoder's extradata.
void AppendLacing(std::vector<unsigned char>* out, size_t size) {
  for (; size >= 255; size -= 255) out->push_back(255);
  out->push_back(static_cast<unsigned char>(size));
}

}  // namespace

VorbisStream::VorbisStream(std::FILE* file, int serial) : packets_in_(file, serial) {}

VorbisStream::~VorbisStream() {
  avcodec_free_context(&decoder_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

const char* VorbisStream::LibraryVersion() { return av_version_info(); }

bool VorbisStream::Open(bool want_float) {
  // kadex's standard error is its own: the library says nothing there.
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(kMostAllocation);
  av_max_alloc_total(kMostHeld);
  failed_allocations_ = av_alloc_failures();
  want_float_ = want_float;
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (packet_ == nullptr || frame_ == nullptr) return false;
  // The first link's headers; the samples of the page read last wait in
  // pending_.
  while (decoder_ == nullptr) {
    if (NextPage() != Step::kMore) return false;
  }
  return true;
}

// The three headers of a link, in order: the identification (channels and
// rate), the comments (which the decoder skips) and the setup, after which
// the link's decoder starts. A later link must keep the first one's format:
// a WAV has one.
bool VorbisStream::Header(const ogg_packet& packet) {
  if (headers_ == 0) {
    if (!StartsWith(packet, kIdentification) || packet.bytes < 16) return false;
    const int channels = packet.packet[11];
    const int64_t rate = int64_t{packet.packet[12]} | int64_t{packet.packet[13]} << 8 |
                         int64_t{packet.packet[14]} << 16 | int64_t{packet.packet[15]} << 24;
    if (channels < 1 || rate < 1 || rate > INT32_MAX) return false;
    if (channels_ == 0) {
      channels_ = channels;
      rate_ = static_cast<int>(rate);
    } else if (channels != channels_ || rate != rate_) {
      return false;
    }
    header_bytes_.clear();
  } else if (!StartsWith(packet, headers_ == 1 ? kComment : kSetup)) {
    return false;
  }
  if (headers_ < 2) header_sizes_[headers_] = static_cast<size_t>(packet.bytes);
  header_bytes_.insert(header_bytes_.end(), packet.packet, packet.packet + packet.bytes);
  ++headers_;
  return headers_ < 3 || StartDecoder();
}

bool VorbisStream::StartDecoder() {
  avcodec_free_context(&decoder_);
  decoder_ = avcodec_alloc_context3(VorbisDecoder());
  if (decoder_ == nullptr) return false;
  // The three headers as the decoder takes them: 2 (three headers), the
  // sizes of the first two in Xiph lacing, then the headers one after the
  // other.
  std::vector<unsigned char> lacing(1, 2);
  AppendLacing(&lacing, header_sizes_[0]);
  AppendLacing(&lacing, header_sizes_[1]);
  const size_t size = lacing.size() + header_bytes_.size();
  if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  decoder_->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (decoder_->extradata == nullptr) return false;
  std::memcpy(decoder_->extradata, lacing.data(), lacing.size());
  std::memcpy(decoder_->extradata + lacing.size(), header_bytes_.data(), header_bytes_.size());
  decoder_->extradata_size = static_cast<int>(size);
  decoder_->thread_count = 1;
  header_bytes_.clear();
  header_bytes_.shrink_to_fit();
  if (avcodec_open2(decoder_, VorbisDecoder(), nullptr) < 0) return false;
  return decoder_->ch_layout.nb_channels == channels_ && decoder_->sample_rate == rate_ &&
         decoder_->sample_fmt == AV_SAMPLE_FMT_FLTP;
}

VorbisStream::Step VorbisStream::NextPage() {
  OggPackets::Page page;
  const OggPackets::Got got = packets_in_.NextPage(&page, true, kIdentification, kSignatureBytes);
  if (got != OggPackets::Got::kPage) return got == OggPackets::Got::kEnd ? Step::kEnd : Step::kFault;
  if (page.first) {
    // A link starts (the first, or the next of a chain): a decoder of its
    // own, its samples counted from nothing.
    avcodec_free_context(&decoder_);
    headers_ = 0;
    decoded_ = 0;
    position_known_ = false;
    link_ended_ = false;
  }
  ogg_packet packet;
  for (;;) {
    const int got_packet = packets_in_.NextPacket(&packet);
    if (got_packet == 0) break;
    if (got_packet < 0) return Step::kFault;  // a page missing or damaged
    if (headers_ < 3) {
      if (!Header(packet)) return Step::kFault;
    } else if (!DecodePacket(packet)) {
      return Step::kFault;
    }
  }
  return Step::kMore;
}

bool VorbisStream::DecodePacket(const ogg_packet& packet) {
  // An empty packet holds no audio: libvorbis passes it over, position and
  // all (and to the decoder it would mean the end of the stream).
  if (packet.bytes == 0) return true;
  if (packet.bytes > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;  // more than a packet of libavcodec's
  packet_->data = packet.packet;
  packet_->size = static_cast<int>(packet.bytes);
  const int sent = avcodec_send_packet(decoder_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) return false;
  // One frame a packet; none for a link's first, whose samples only
  // overlap the next one's.
  const int received = avcodec_receive_frame(decoder_, frame_);
  if (received < 0 && received != AVERROR(EAGAIN)) return false;
  const int samples = received < 0 ? 0 : frame_->nb_samples;
  if (samples > 0 && frame_->ch_layout.nb_channels != channels_) return false;
  // What the granule positions keep, as libvorbis counts it: the samples
  // decoded so far against the first position the link gives, and then
  // the position counted on from it against each one given, the one on
  // the packet that ends the link trimming its end. Only the samples of
  // this packet are trimmed, the earlier ones being out already.
  const int64_t granule = packet.granulepos == -1 ? -1 : Bounded(packet.granulepos);
  const bool ends = packet.e_o_s != 0;
  decoded_ += samples;
  int64_t cut_front = 0;
  int64_t cut_back = 0;
  if (!position_known_) {
    if (granule != -1) {
      position_known_ = true;
      position_ = granule;
      if (decoded_ > granule) (ends ? cut_back : cut_front) = decoded_ - granule;
    }
  } else {
    position_ += samples;
    if (granule != -1 && position_ != granule) {
      if (position_ > granule && ends) cut_back = position_ - granule;
      position_ = granule;
    }
  }
  if (ends) link_ended_ = true;
  cut_front = std::min<int64_t>(cut_front, samples);
  cut_back = std::min<int64_t>(cut_back, samples - cut_front);
  if (samples > 0) {
    Keep(frame_, static_cast<int>(cut_front), static_cast<int>(samples - cut_front - cut_back));
    av_frame_unref(frame_);
  }
  return true;
}

// `count` frames of the decoder's planes from frame `from`, interleaved
// into pending_: floats as they are, or rounded to 16 bits as ov_read
// rounds and clips.
void VorbisStream::Keep(const AVFrame* frame, int from, int count) {
  if (count <= 0) return;
  const size_t sample_bytes = want_float_ ? 4 : 2;
  const size_t frame_bytes = sample_bytes * static_cast<size_t>(channels_);
  unsigned char* out = pending_.Append(frame_bytes * static_cast<size_t>(count));
  for (int c = 0; c < channels_; ++c) {
    const unsigned char* in = frame->extended_data[c] + sizeof(float) * static_cast<size_t>(from);
    unsigned char* at = out + sample_bytes * static_cast<size_t>(c);
    if (want_float_) {
      for (int f = 0; f < count; ++f) std::memcpy(at + frame_bytes * f, in + sizeof(float) * f, sizeof(float));
    } else {
      kadex_round::RoundChannelTo16<kadex_round::Rule::kRoundFirst>(in, sizeof(float), at, frame_bytes, count);
    }
  }
}

Read VorbisStream::Next(unsigned char* out, uint32_t room, uint32_t* bytes) {
  while (pending_.empty()) {
    const Step step = NextPage();
    if (step == Step::kFault || av_alloc_failures() != failed_allocations_) return Read::kFault;
    // The file must end with the packet that ends a link.
    if (step == Step::kEnd) return link_ended_ ? Read::kEnd : Read::kFault;
  }
  *bytes = pending_.Take(out, room, static_cast<size_t>(channels_) * (want_float_ ? 4 : 2));
  return Read::kSamples;
}
