#include "speex_stream.h"

#include <speex/speex_callbacks.h>
#include <speex/speex_header.h>

#include <algorithm>
#include <cstring>

namespace {

// The largest frame: 20 ms of ultra-wideband (32 kHz), per channel, two
// channels.
constexpr int kMostFrameSamples = 2 * 640;

}  // namespace

SpeexStream::SpeexStream(std::FILE* file, int serial) : packets_in_(file, serial) { speex_bits_init(&bits_); }

SpeexStream::~SpeexStream() {
  if (decoder_ != nullptr) speex_decoder_destroy(decoder_);
  speex_bits_destroy(&bits_);
}

bool SpeexStream::Open(bool want_float) {
  want_float_ = want_float;
  // The headers: the first packet, the comments and the extra headers the
  // first one announces. The samples of the page read last wait in
  // pending_.
  while (decoder_ == nullptr || packets_ < 2 + extra_headers_) {
    const Step step = NextPage();
    if (step != Step::kMore) return false;
  }
  return true;
}

bool SpeexStream::Header(const ogg_packet& packet) {
  SpeexHeader* header = speex_packet_to_header(reinterpret_cast<char*>(packet.packet), static_cast<int>(packet.bytes));
  if (header == nullptr) return false;
  const SpeexMode* mode = header->mode >= 0 && header->mode < SPEEX_NB_MODES ? speex_lib_get_mode(header->mode) : nullptr;
  const bool usable = mode != nullptr && header->speex_version_id <= 1 &&
                      mode->bitstream_version == header->mode_bitstream_version && header->rate > 0 &&
                      header->frames_per_packet >= 0 && header->frames_per_packet <= 10 &&
                      header->extra_headers >= 0;
  if (usable) {
    decoder_ = speex_decoder_init(mode);
    rate_ = header->rate;
    channels_ = header->nb_channels == 1 ? 1 : 2;
    frames_per_packet_ = header->frames_per_packet == 0 ? 1 : header->frames_per_packet;
    extra_headers_ = header->extra_headers;
  }
  speex_header_free(header);
  if (decoder_ == nullptr) return false;
  spx_int32_t enhance = 1;
  speex_decoder_ctl(decoder_, SPEEX_SET_ENH, &enhance);
  spx_int32_t frame_size = 0;
  speex_decoder_ctl(decoder_, SPEEX_GET_FRAME_SIZE, &frame_size);
  spx_int32_t rate = rate_;
  speex_decoder_ctl(decoder_, SPEEX_SET_SAMPLING_RATE, &rate);
  spx_int32_t lookahead = 0;
  speex_decoder_ctl(decoder_, SPEEX_GET_LOOKAHEAD, &lookahead);
  frame_size_ = frame_size;
  lookahead_ = lookahead;
  if (frame_size_ < 1 || frame_size_ * channels_ > kMostFrameSamples) return false;
  if (channels_ == 2) {
    // Stereo travels as a mono signal and the balance, in-band.
    SpeexCallback callback{};
    callback.callback_id = SPEEX_INBAND_STEREO;
    callback.func = speex_std_stereo_request_handler;
    callback.data = &stereo_;
    speex_decoder_ctl(decoder_, SPEEX_SET_HANDLER, &callback);
  }
  return true;
}

SpeexStream::Step SpeexStream::NextPage() {
  OggPackets::Page page;
  const OggPackets::Got got = packets_in_.NextPage(&page, false);
  if (got != OggPackets::Got::kPage) return got == OggPackets::Got::kEnd ? Step::kEnd : Step::kFault;
  const int64_t granule = page.granule;
  const int page_packets = page.packets;
  // How much of the page's packets its granule position leaves out: the
  // lookahead on the first page of samples; at the end (negative), the
  // padding of the last packet.
  // Positions past any real stream's (2^48 samples: 200 years at 44.1 kHz)
  // are bounded, so that a damaged one can't overflow the arithmetic.
  constexpr int64_t kMostPosition = int64_t{1} << 48;
  const int64_t position = std::min(std::max(granule, -kMostPosition), kMostPosition);
  int skip_samples = 0;
  if (position > 0 && frame_size_ != 0) {
    const int64_t skip =
        frame_size_ * (page_packets * int64_t{frame_size_} * frames_per_packet_ - (position - last_granule_)) /
        frame_size_;
    // More than a page's packets can hold drops them all, as this much does.
    constexpr int64_t kMostSkip = int64_t{1} << 24;
    skip_samples = static_cast<int>(std::min(std::max(skip, -kMostSkip), kMostSkip));
    if (page.last) skip_samples = -skip_samples;
  }
  last_granule_ = position;
  int packet_no = 0;
  ogg_packet packet;
  while (!ended_) {
    const int got = packets_in_.NextPacket(&packet);
    if (got == 0) break;
    if (got < 0) return Step::kFault;  // a page missing or damaged
    if (packets_ == 0) {
      if (!Header(packet)) return Step::kFault;
    } else if (packets_ > 1 + extra_headers_) {
      ++packet_no;
      if (packet.e_o_s) ended_ = true;
      if (!DecodePacket(packet, packet_no, page_packets, skip_samples)) return Step::kFault;
    }
    ++packets_;
  }
  return Step::kMore;
}

bool SpeexStream::DecodePacket(const ogg_packet& packet, int packet_no, int page_packets, int skip_samples) {
  speex_bits_read_from(&bits_, reinterpret_cast<char*>(packet.packet), static_cast<int>(packet.bytes));
  const size_t sample_bytes = want_float_ ? 4 : 2;
  for (int j = 0; j < frames_per_packet_; ++j) {
    spx_int16_t ints[kMostFrameSamples];
    float floats[kMostFrameSamples];
    const int ret = want_float_ ? speex_decode(decoder_, &bits_, floats) : speex_decode_int(decoder_, &bits_, ints);
    if (ret == -1) break;  // the packet's terminator: no more frames in it
    if (ret != 0 || speex_bits_remaining(&bits_) < 0) return false;
    if (channels_ == 2) {
      if (want_float_)
        speex_decode_stereo(floats, frame_size_, &stereo_);
      else
        speex_decode_stereo_int(ints, frame_size_, &stereo_);
    }
    // The part of the frame the granule positions keep, counted as the
    // reference decoder counts it.
    int offset = 0;
    int keep = frame_size_;
    if (packet_no == 1 && j == 0 && skip_samples > 0) {
      keep -= skip_samples + lookahead_;
      offset = skip_samples + lookahead_;
    }
    if (packet_no == page_packets && skip_samples < 0) {
      const int packet_length = frames_per_packet_ * frame_size_ + skip_samples + lookahead_;
      keep = std::min(std::max(packet_length - j * frame_size_, 0), frame_size_);
    }
    if (keep <= 0) continue;
    const size_t from = static_cast<size_t>(offset) * channels_;
    const size_t count = static_cast<size_t>(keep) * channels_;
    if (from + count > static_cast<size_t>(frame_size_) * channels_) return false;
    unsigned char* at = pending_.Append(count * sample_bytes);
    if (want_float_) {
      float* out = reinterpret_cast<float*>(at);
      for (size_t i = 0; i < count; ++i) out[i] = floats[from + i] * (1.0f / 32768.0f);
    } else {
      std::memcpy(at, ints + from, count * sample_bytes);
    }
  }
  return true;
}

Read SpeexStream::Next(unsigned char* out, uint32_t room, uint32_t* bytes) {
  while (pending_.empty()) {
    // The stream must reach the packet flagged as its last.
    if (ended_) return Read::kEnd;
    const Step step = NextPage();
    if (step == Step::kFault) return Read::kFault;
    if (step == Step::kEnd) return ended_ ? Read::kEnd : Read::kFault;
  }
  *bytes = pending_.Take(out, room, static_cast<size_t>(channels_) * (want_float_ ? 4 : 2));
  return Read::kSamples;
}
