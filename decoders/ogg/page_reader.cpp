/*
 * Passes a file's bytes through two buffers: Fill reads blocks into in_ and sorts them into whole
 * pages with a matching checksum and everything else, and Read hands out ready_. Pages go through
 * TakePage, which may rewrite the serial number and follows each stream's page sequence; other
 * bytes are copied unchanged. link_ and previous_ hold the streams of the current link and the one
 * before, and decide when a number has to be replaced.
 */
#include "page_reader.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeaderBytes = 27;
constexpr size_t kReadBytes = 64 * 1024;

uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The page checksum of a page whose header and body lie at `page`, as
// libogg computes it, written into `header` (a copy of the page's header).
void SetChecksum(unsigned char* header, size_t header_length, const unsigned char* body, size_t body_length) {
  ogg_page page;
  page.header = header;
  page.header_len = static_cast<long>(header_length);
  page.body = const_cast<unsigned char*>(body);
  page.body_len = static_cast<long>(body_length);
  ogg_page_checksum_set(&page);
}

}  // namespace

long PageReader::Read(unsigned char* out, size_t count) {
  while (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
    // A read error is reported only after the bytes read before it have gone out.
    if (at_end_ && in_.empty()) return error_ ? -1 : 0;
    if (!Fill()) return -1;
  }
  const size_t n = std::min(count, ready_.size() - ready_at_);
  std::memcpy(out, ready_.data() + ready_at_, n);
  ready_at_ += n;
  return static_cast<long>(n);
}

bool PageReader::Fill() {
  if (!at_end_) {
    const size_t had = in_.size();
    in_.resize(had + kReadBytes);
    const size_t got = std::fread(in_.data() + had, 1, kReadBytes, file_);
    in_.resize(had + got);
    if (got < kReadBytes) {
      at_end_ = true;
      error_ = std::ferror(file_) != 0;
    }
  }
  size_t at = 0;
  for (;;) {
    const size_t left = in_.size() - at;
    const unsigned char* p = in_.data() + at;
    size_t page = 0;  // a whole page with a good checksum at p
    bool wait = false;
    if (left >= 4 && std::memcmp(p, "OggS", 4) == 0) {
      if (left < kHeaderBytes || left < kHeaderBytes + p[26]) {
        wait = true;
      } else {
        // A page is 27 header bytes, p[26] length bytes and the body these add up to: lengths 255
        // and 10 make 27 + 2 + 265 = 294.
        size_t length = kHeaderBytes + p[26];
        for (size_t i = 0; i < p[26]; ++i) length += p[kHeaderBytes + i];
        if (length > left) {
          wait = true;
        } else if (p[4] == 0) {
          unsigned char header[kHeaderBytes + 255];
          const size_t header_length = kHeaderBytes + p[26];
          std::memcpy(header, p, header_length);
          // Recomputing overwrites bytes 22 to 25, so it works on a copy, which is then compared
          // with the stored checksum.
          SetChecksum(header, header_length, p + header_length, length - header_length);
          if (std::memcmp(header + 22, p + 22, 4) == 0) page = length;
        }
      }
    } else if (left < 4) {
      wait = true;
    }
    // An unfinished page stays in in_ for the next read to complete; at the end of the file
    // nothing can, and it goes out as plain bytes.
    if (wait && !at_end_) break;
    if (page != 0) {
      TakePage(at, page);
      at += page;
      continue;
    }
    if (left == 0) break;
    // Bytes that are no whole page go on as they are, up to where the next
    // page may start.
    const unsigned char* next = static_cast<const unsigned char*>(std::memchr(p + 1, 'O', left - 1));
    // The search starts one byte on, so the loop moves forward even at a damaged "OggS".
    const size_t skip = next != nullptr ? static_cast<size_t>(next - p) : left;
    ready_.insert(ready_.end(), p, p + skip);
    at += skip;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool PageReader::UsedOut(uint32_t serial) const {
  for (const auto& s : previous_)
    if (s.second.serial_out == serial) return true;
  for (const auto& s : link_)
    if (s.second.serial_out == serial || s.first == serial) return true;
  return false;
}

uint32_t PageReader::FreshSerial(uint32_t from) const {
  uint32_t serial = from + 1;
  while (UsedOut(serial) || previous_.count(serial) != 0) ++serial;
  return serial;
}

void PageReader::TakePage(size_t at, size_t length) {
  unsigned char* page = in_.data() + at;
  const uint32_t serial = Le32(page + 14);
  const bool first_page = (page[5] & 0x02) != 0;
  if (first_page) {
    // First pages in a row belong to one link, since multiplexed streams all begin before their
    // other pages.
    if (!last_was_first_page_) {
      // A new link starts: the streams of the one before are done with.
      previous_ = std::move(link_);
      link_.clear();
    }
    Stream stream;
    stream.serial_out = serial;
    // Three copies of a file with serial number 7 go out as 7, 8 and 9: the third can't take 8,
    // which previous_ still holds.
    const auto before = previous_.find(serial);
    if (before != previous_.end()) {
      // Ended: a new stream under a used number. Not ended: a hole.
      stream.serial_out = before->second.ended ? FreshSerial(serial) : before->second.serial_out;
    } else if (UsedOut(serial)) {
      stream.serial_out = FreshSerial(serial);
    }
    link_[serial] = stream;
  }
  last_was_first_page_ = first_page;
  const auto known = link_.find(serial);
  if (known != link_.end()) {
    known->second.ended = (page[5] & 0x04) != 0;
    // Page 4 followed by page 6 sets page_lost_, which is never cleared; counting goes on from 6,
    // so 7 is expected next.
    const uint32_t sequence = Le32(page + 18);
    if (!first_page && sequence != known->second.next_page) page_lost_ = true;
    known->second.next_page = sequence + 1;
    const uint32_t out = known->second.serial_out;
    if (out != serial) {
      for (int i = 0; i < 4; ++i) page[14 + i] = static_cast<unsigned char>(out >> (8 * i));
      const size_t header_length = kHeaderBytes + page[26];
      // The checksum covers the serial number, so it is set after the new number is written.
      SetChecksum(page, header_length, page + header_length, length - header_length);
    }
  }
  ready_.insert(ready_.end(), page, page + length);
}
