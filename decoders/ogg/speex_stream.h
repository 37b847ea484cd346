// Ogg Speex on libspeex, decoded as Debian's speexdec decodes it:
// perceptual enhancement on, the header's rate, mono or stereo (intensity
// stereo, the header's channel count other than 1 read as 2), each page's
// granule position trimming the encoder's lookahead at the start and the
// padding of the last packet at the end. 16-bit samples (the library's
// rounding), or the same as floats over 32768.
//
// Faults: a missing or damaged page (a hole in the packets), a packet the
// decoder rejects or reads past its end, and a stream that stops before
// its last packet.
#pragma once

#include <ogg/ogg.h>
#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include <cstdint>
#include <cstdio>

#include "ogg_packets.h"
#include "ogg_read.h"

class SpeexStream {
 public:
  // The stream of serial number `serial` in `file`.
  SpeexStream(std::FILE* file, int serial);
  ~SpeexStream();
  SpeexStream(const SpeexStream&) = delete;
  SpeexStream& operator=(const SpeexStream&) = delete;

  // Reads the file from where it stands up to the stream's first samples;
  // false when it holds no Speex stream whose headers this decodes.
  bool Open(bool want_float);
  int channels() const { return channels_; }
  int rate() const { return rate_; }

  // Up to `room` bytes of samples at `out`; `*bytes` is what it wrote.
  Read Next(unsigned char* out, uint32_t room, uint32_t* bytes);

 private:
  enum class Step { kMore, kEnd, kFault };
  // Reads the next page and decodes the packets it ends into pending_.
  Step NextPage();
  bool Header(const ogg_packet& packet);
  bool DecodePacket(const ogg_packet& packet, int packet_no, int page_packets, int skip_samples);

  OggPackets packets_in_;
  bool want_float_ = false;
  SpeexBits bits_;
  SpeexStereoState stereo_ = SPEEX_STEREO_STATE_INIT;
  void* decoder_ = nullptr;
  int channels_ = 0;
  int rate_ = 0;
  int frame_size_ = 0;
  int frames_per_packet_ = 1;
  int extra_headers_ = 0;
  int lookahead_ = 0;
  long packets_ = 0;  // the stream's packets so far, headers included
  int64_t last_granule_ = 0;
  bool ended_ = false;  // the packet that ends the stream is decoded
  SampleQueue pending_;
};
