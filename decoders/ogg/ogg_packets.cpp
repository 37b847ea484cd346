/*
 * Pulls one logical stream's pages out of an Ogg file and queues decoded bytes for the host.
 * NextPage reads 4096 bytes at a time into the sync state and passes each matching page to the
 * stream state, which NextPacket then draws on. SampleQueue grows at its end through Append and
 * drains from its front through Take.
 */
#include "ogg_packets.h"

#include <algorithm>
#include <cstring>

OggPackets::OggPackets(std::FILE* file, int serial) : file_(file) {
  ogg_sync_init(&sync_);
  ogg_stream_init(&logical_, serial);
}

OggPackets::~OggPackets() {
  ogg_stream_clear(&logical_);
  ogg_sync_clear(&sync_);
}

OggPackets::Got OggPackets::NextPage(Page* out, bool follow_links, const char* link_start, size_t link_start_bytes) {
  for (;;) {
    ogg_page page;
    const int got = ogg_sync_pageout(&sync_, &page);
    if (got < 0) continue;  // bytes that are no page: the pages' numbers tell what went missing
    if (got == 0) {
      char* at = ogg_sync_buffer(&sync_, 4096);
      const size_t n = at != nullptr ? std::fread(at, 1, 4096, file_) : 0;
      if (n == 0) return std::ferror(file_) ? Got::kFault : Got::kEnd;
      ogg_sync_wrote(&sync_, static_cast<long>(n));
      continue;
    }
    const int serial = ogg_page_serialno(&page);
    const bool next_link = follow_links && ended_ && ogg_page_bos(&page) &&
                           (link_start == nullptr || (static_cast<size_t>(page.body_len) >= link_start_bytes &&
                                                      std::memcmp(page.body, link_start, link_start_bytes) == 0));
    if (next_link) {
      // Needed even when the serial number is the same: it drops the ended stream's page numbering
      // and leftover packets, so the new link starts afresh.
      ogg_stream_reset_serialno(&logical_, serial);
    } else if (serial != logical_.serialno) {
      continue;
    }
    if (ogg_stream_pagein(&logical_, &page) != 0) return Got::kFault;
    out->granule = ogg_page_granulepos(&page);
    out->packets = ogg_page_packets(&page);
    out->first = ogg_page_bos(&page) != 0;
    out->last = ogg_page_eos(&page) != 0;
    ended_ = out->last;
    return Got::kPage;
  }
}

unsigned char* SampleQueue::Append(size_t bytes) {
  // Taken bytes are dropped only once nothing waits; until then they stay in front of at_.
  if (empty()) {
    data_.clear();
    at_ = 0;
  }
  const size_t had = data_.size();
  data_.resize(had + bytes);
  return data_.data() + had;
}

uint32_t SampleQueue::Take(unsigned char* out, uint32_t room, size_t frame_bytes) {
  // Rounds room down to whole frames, so 10 bytes of room with 4-byte frames moves at most 8;
  // frame_bytes must not be zero.
  const size_t n = std::min<size_t>(room / frame_bytes * frame_bytes, data_.size() - at_);
  std::memcpy(out, data_.data() + at_, n);
  at_ += n;
  return static_cast<uint32_t>(n);
}
