// The packets of one logical stream of an Ogg file, page by page, and the
// samples decoded from them waiting for the host's buffer: for the codecs
// this plugin decodes on their bare libraries (Speex, and Opus in the
// channel mappings opusfile leaves out).
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

class OggPackets {
 public:
  // The stream of serial number `serial` in `file`.
  OggPackets(std::FILE* file, int serial);
  ~OggPackets();
  OggPackets(const OggPackets&) = delete;
  OggPackets& operator=(const OggPackets&) = delete;

  struct Page {
    int64_t granule = 0;   // the page's granule position
    int packets = 0;       // the packets that end on it
    bool first = false;    // it starts its stream
    bool last = false;     // it ends its stream
  };
  enum class Got { kPage, kEnd, kFault };

  // Takes in the next page of the stream, or with `follow_links`, of the
  // stream a first page starts after that one ended (the next link of a
  // chain, under any serial number, the ended stream's too); with
  // `link_start`, only a first page whose packet starts with those
  // `link_start_bytes` bytes (the codec's own, beside the other streams of
  // the link). Pages of other streams pass by.
  // kEnd at the end of the file; kFault on a read error.
  Got NextPage(Page* page, bool follow_links, const char* link_start = nullptr, size_t link_start_bytes = 0);

  // The next packet of the pages taken in: 1, 0 when there is none, -1 at
  // a hole (a page missing or damaged).
  int NextPacket(ogg_packet* packet) { return ogg_stream_packetout(&logical_, packet); }

 private:
  std::FILE* file_;
  ogg_sync_state sync_;
  ogg_stream_state logical_;
  bool ended_ = false;  // the stream's last page was taken in
};

// Decoded samples on their way to the host's buffer.
class SampleQueue {
 public:
  // Room for `bytes` more at the end; valid until the next call.
  unsigned char* Append(size_t bytes);
  bool empty() const { return at_ == data_.size(); }
  // Whole frames of `frame_bytes` into `out`, up to `room` bytes; the bytes
  // moved.
  uint32_t Take(unsigned char* out, uint32_t room, size_t frame_bytes);

 private:
  std::vector<unsigned char> data_;
  size_t at_ = 0;
};
