// The file as the Ogg libraries read it: its bytes as they are, except
// that a link of a chain that starts a stream under the serial number of a
// stream that has just ended in the link before (`cat a.ogg a.ogg` makes
// such a file) gets a serial number of its own, as a new link must have.
// libvorbisfile and opusfile would otherwise read the second link's first
// page as the next page of the first link, and report a hole.
//
// Only whole pages whose checksum holds are renumbered (and their checksum
// set anew); every other byte goes through untouched, so damage stays
// where the libraries see it. A stream that starts again before its last
// page ended it keeps its number: that is a hole, and stays one.
//
// It also tells when a stream's whole pages don't number on one from the
// next: a page is missing or damaged there. opusfile passes over such a
// hole before a stream's first page of audio, and starts the stream at
// the page after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

class PageReader {
 public:
  explicit PageReader(std::FILE* file) : file_(file) {}

  // Up to `count` bytes into `out`; 0 at the end of the file, -1 on a read
  // error.
  long Read(unsigned char* out, size_t count);

  // Whether a page was missing between two whole pages of a stream, in
  // what was read so far.
  bool PageLost() const { return page_lost_; }

 private:
  struct Stream {
    uint32_t serial_out = 0;  // the number it goes out under
    bool ended = false;       // its last page so far carried the end flag
    uint32_t next_page = 0;   // the sequence number its next page should carry
  };

  // Reads more of the file and moves what can be told of it to ready_.
  bool Fill();
  void TakePage(size_t at, size_t length);
  uint32_t FreshSerial(uint32_t from) const;
  bool UsedOut(uint32_t serial) const;

  std::FILE* file_;
  std::vector<unsigned char> in_;  // read, not yet told
  std::vector<unsigned char> ready_;
  size_t ready_at_ = 0;
  bool at_end_ = false;
  bool error_ = false;
  bool last_was_first_page_ = false;
  bool page_lost_ = false;
  std::map<uint32_t, Stream> link_;      // by the serial number in the file
  std::map<uint32_t, Stream> previous_;  // the link before
};
