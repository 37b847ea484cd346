// Ogg Vorbis on libavcodec's Vorbis decoder, with the stream semantics of
// libvorbisfile read front to back (oggdec's):
//   - the samples each link's granule positions keep, as libvorbis counts
//     them: the first position a link gives, on its first page of audio,
//     trims the samples decoded past it from the start of the packet that
//     carries it (a stream cut out of a longer one); one larger leaves
//     everything (a stream that starts at a later position); the position
//     on the packet that ends the stream trims the padding of the last
//     packet;
//   - chained links (each stream that starts after the one before ended)
//     decode one after the other, each with a decoder of its own, as long
//     as every link has the first one's channel count and rate;
//   - streams of other codecs beside the Vorbis one (Theora, say) pass by.
// 16-bit samples rounded and clipped as ov_read does, or floats, the
// channels in WAV order (the decoder's own order: WAV's for up to eight
// channels, the stream's beyond).
//
// Faults: a missing or damaged page (a hole in the packets), a packet the
// decoder rejects, a link whose format differs from the first, an
// allocation the library was refused, and a stream that stops before the
// packet that ends its last link.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ogg_packets.h"
#include "ogg_read.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class VorbisStream {
 public:
  // The stream of serial number `serial` in `file`.
  VorbisStream(std::FILE* file, int serial);
  ~VorbisStream();
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;

  // Reads the file from where it stands up to the first link's first
  // samples; false when its headers don't make a decoder.
  bool Open(bool want_float);
  int channels() const { return channels_; }
  int rate() const { return rate_; }

  // Up to `room` bytes of samples at `out`; `*bytes` is what it wrote.
  Read Next(unsigned char* out, uint32_t room, uint32_t* bytes);

  // The library's version, for the plugin's summary.
  static const char* LibraryVersion();

 private:
  enum class Step { kMore, kEnd, kFault };
  // Reads the next page and decodes the packets it ends into pending_.
  Step NextPage();
  bool Header(const ogg_packet& packet);
  bool StartDecoder();
  bool DecodePacket(const ogg_packet& packet);
  void Keep(const AVFrame* frame, int from, int count);

  OggPackets packets_in_;
  bool want_float_ = false;
  int channels_ = 0;  // the first link's
  int rate_ = 0;
  // The link being read.
  int headers_ = 0;                      // of its three header packets, those read
  std::vector<unsigned char> header_bytes_;  // the headers read, one after the other
  size_t header_sizes_[2] = {};              // the first two's
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int64_t decoded_ = 0;          // its samples so far
  bool position_known_ = false;  // one of its packets gave a granule position
  int64_t position_ = 0;         // the granule position of its last sample, once known
  bool link_ended_ = false;      // the packet that ends it is decoded
  size_t failed_allocations_ = 0;
  SampleQueue pending_;
};
