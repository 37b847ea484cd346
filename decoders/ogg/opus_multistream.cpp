/*
 * Decodes Ogg Opus packets with libopus's multistream decoder into a queue of samples. Open pulls
 * pages until a link's two headers are counted; after that Next pulls pages whenever the queue is
 * empty. Both go through NextPage, which hands a link's first packet to Head and those from the
 * third on to DecodePacket. Head sets up the decoder, buffer and per-link counters that
 * DecodePacket relies on, so it runs again at each new link.
 */
#include "opus_multistream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The longest packet: 120 ms at 48 kHz.
constexpr int kMostPacketFrames = 5760;

int Le16(const unsigned char* p) { return p[0] | p[1] << 8; }

// Family 2: (n+1)^2 channels of ambisonics, n up to 14, and maybe two of
// non-diegetic stereo.
bool AmbisonicChannels(int channels) {
  // With 6 channels, order 1 gives 4, and 4 + 2 matches; 5 channels match nothing. The largest
  // count accepted is 15 * 15 + 2 = 227.
  for (int order = 0; order <= 14; ++order) {
    const int squares = (order + 1) * (order + 1);
    if (channels == squares || channels == squares + 2) return true;
  }
  return false;
}

}  // namespace

OpusMultistream::~OpusMultistream() {
  if (decoder_ != nullptr) opus_multistream_decoder_destroy(decoder_);
}

bool OpusMultistream::Takes(const unsigned char* head, long bytes) {
  return bytes >= 19 && std::memcmp(head, "OpusHead", 8) == 0 && head[18] != 0 && head[18] != 1;
}

bool OpusMultistream::Head(const ogg_packet& packet) {
  const unsigned char* p = packet.packet;
  if (!Takes(p, packet.bytes) || (p[8] >> 4) != 0 || packet.bytes < 21) return false;
  const int channels = p[9];
  const int family = p[18];
  const int streams = p[19];
  const int coupled = p[20];
  // One table byte per channel follows the 21 fixed bytes, so 4 channels need at least 25. This
  // has to hold before the table is read below.
  if (channels < 1 || packet.bytes < 21 + channels || streams < 1 || coupled > streams ||
      streams + coupled > 255 || (family != 2 && family != 255) || (family == 2 && !AmbisonicChannels(channels)))
    return false;
  // A later link must keep the first one's channel count: a WAV has one.
  if (channels_ != 0 && channels != channels_) return false;
  const unsigned char* mapping = p + 21;
  // An entry picks one of the streams + coupled decoded channels, or 255 for silence: 2 streams
  // with 1 coupled allow 0 to 2.
  for (int c = 0; c < channels; ++c)
    if (mapping[c] >= streams + coupled && mapping[c] != 255) return false;
  if (decoder_ != nullptr) opus_multistream_decoder_destroy(decoder_);
  int error = OPUS_OK;
  decoder_ = opus_multistream_decoder_create(48000, channels, streams, coupled, mapping, &error);
  if (decoder_ == nullptr || error != OPUS_OK) return false;
  // The cast makes the gain signed: 0xFF00 becomes -256, which is -1 dB.
  const int16_t gain = static_cast<int16_t>(Le16(p + 16));  // Q7.8 dB
  if (opus_multistream_decoder_ctl(decoder_, OPUS_SET_GAIN(gain)) != OPUS_OK) return false;
  channels_ = channels;
  to_skip_ = Le16(p + 10);
  position_ = 0;
  try {
    decoded_.resize(static_cast<size_t>(kMostPacketFrames) * channels * (want_float_ ? 4 : 2));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool OpusMultistream::Open(bool want_float) {
  want_float_ = want_float;
  // The two headers: OpusHead and OpusTags.
  while (packets_ < 2) {
    if (NextPage() != Step::kMore) return false;
  }
  return true;
}

OpusMultistream::Step OpusMultistream::NextPage() {
  OggPackets::Page page;
  const OggPackets::Got got = packets_in_.NextPage(&page, true);
  if (got != OggPackets::Got::kPage) return got == OggPackets::Got::kEnd ? Step::kEnd : Step::kFault;
  if (page.first) {
    // A link starts (the first, or the next of a chain).
    if (packets_ != 0 && !ended_) return Step::kFault;
    packets_ = 0;
    ended_ = false;
  }
  ogg_packet packet;
  // Once the end-of-stream packet is decoded, no more packets are taken until a first page clears
  // ended_.
  while (!ended_) {
    const int got_packet = packets_in_.NextPacket(&packet);
    if (got_packet == 0) break;
    if (got_packet < 0) return Step::kFault;  // a page missing or damaged
    if (packets_ == 0) {
      if (!Head(packet)) return Step::kFault;
    } else if (packets_ >= 2) {
      if (packet.e_o_s) ended_ = true;
      if (!DecodePacket(packet, page)) return Step::kFault;
    }
    ++packets_;
  }
  return Step::kMore;
}

bool OpusMultistream::DecodePacket(const ogg_packet& packet, const OggPackets::Page& page) {
  const size_t sample_bytes = want_float_ ? 4 : 2;
  unsigned char* samples = decoded_.data();
  const int frames =
      want_float_ ? opus_multistream_decode_float(decoder_, packet.packet, static_cast<opus_int32>(packet.bytes),
                                                  reinterpret_cast<float*>(samples), kMostPacketFrames, 0)
                  : opus_multistream_decode(decoder_, packet.packet, static_cast<opus_int32>(packet.bytes),
                                            reinterpret_cast<opus_int16*>(samples), kMostPacketFrames, 0);
  if (frames < 0) return false;
  // Say position_ is 9600, the last page's granule position 10000 and the packet 960 samples: 400
  // are kept, and a further packet on that page keeps none.
  int64_t keep_to = frames;
  // The last page's granule position counts the link's samples, the
  // pre-skip among them; what its packets decode past that is padding.
  if (page.last && page.granule >= 0) keep_to = std::max<int64_t>(0, std::min<int64_t>(frames, page.granule - position_));
  position_ += frames;
  // With a pre-skip of 312, a first packet of 960 samples loses 312 and queues 648; what a packet
  // is too short to absorb carries over to the next.
  const int64_t from = std::min<int64_t>(to_skip_, keep_to);
  to_skip_ -= std::min<int64_t>(to_skip_, frames);
  if (keep_to <= from) return true;
  const size_t frame_bytes = static_cast<size_t>(channels_) * sample_bytes;
  const size_t count = static_cast<size_t>(keep_to - from) * frame_bytes;
  std::memcpy(pending_.Append(count), samples + static_cast<size_t>(from) * frame_bytes, count);
  return true;
}

Read OpusMultistream::Next(unsigned char* out, uint32_t room, uint32_t* bytes) {
  // A page can queue nothing, as when it holds only headers or skipped samples, so pages are read
  // until something is there.
  while (pending_.empty()) {
    const Step step = NextPage();
    if (step == Step::kFault) return Read::kFault;
    // The file must end with a link's last packet.
    if (step == Step::kEnd) return ended_ ? Read::kEnd : Read::kFault;
  }
  *bytes = pending_.Take(out, room, static_cast<size_t>(channels_) * (want_float_ ? 4 : 2));
  return Read::kSamples;
}
