// Ogg Opus in the channel mappings opusfile refuses: family 2 (ambisonics,
// (n+1)^2 channels, or two more of non-diegetic stereo) and family 255
// (channels that mean nothing in particular), up to 255 channels. Both are
// libopus multistream streams with their own table of channels, decoded
// here on libopus directly, at 48 kHz, the channels in the stream's order
// (no speaker order applies to them); the header's gain applied, the
// pre-skip and the padding the last page's granule position leaves out
// trimmed. 16 bits as libopus rounds them (clamped, without dither or soft
// clipping), or floats.
//
// Chained links of the same channel count decode whole; faults as for the
// other codecs: a hole, a packet libopus rejects, a link of another channel
// count, a stream that stops before its last packet.
#pragma once

#include <opus_multistream.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ogg_packets.h"
#include "ogg_read.h"

class OpusMultistream {
 public:
  // The stream of serial number `serial` in `file`.
  OpusMultistream(std::FILE* file, int serial) : packets_in_(file, serial) {}
  ~OpusMultistream();
  OpusMultistream(const OpusMultistream&) = delete;
  OpusMultistream& operator=(const OpusMultistream&) = delete;

  // Whether the first packet of an Opus stream names one of these
  // mappings.
  static bool Takes(const unsigned char* head, long bytes);

  // Reads the file from where it stands past the first link's headers;
  // false when they aren't an Opus stream this decodes.
  bool Open(bool want_float);
  int channels() const { return channels_; }

  // Up to `room` bytes of samples at `out`; `*bytes` is what it wrote.
  Read Next(unsigned char* out, uint32_t room, uint32_t* bytes);

 private:
  enum class Step { kMore, kEnd, kFault };
  Step NextPage();
  bool Head(const ogg_packet& packet);
  bool DecodePacket(const ogg_packet& packet, const OggPackets::Page& page);

  OggPackets packets_in_;
  bool want_float_ = false;
  OpusMSDecoder* decoder_ = nullptr;
  std::vector<unsigned char> decoded_;  // room for the longest packet's samples
  int channels_ = 0;
  // The current link's.
  long packets_ = 0;      // its packets so far, the two headers included
  int64_t position_ = 0;  // samples decoded, the pre-skip included
  int64_t to_skip_ = 0;   // pre-skip left to drop
  bool ended_ = false;    // the last packet of the link is decoded
  SampleQueue pending_;
};
