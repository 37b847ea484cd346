/* Where an Ogg file's stream ends, read from the file's own pages: for the
 * bundled plugins whose libraries can't say whether a stream was cut short
 * or stopped at damage. Plain C, for the C and the C++ plugins. */
#ifndef KADEX_OGG_END_H
#define KADEX_OGG_END_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The largest page: a 27-byte header, 255 lacing values, 255 x 255 bytes. */
#define KADEX_OGG_MAX_PAGE (27 + 255 + 255 * 255)

typedef struct OggEnd {
  /* The file's last page is whole and carries the end-of-stream flag. */
  int ends_stream;
  /* The granule position of that page: samples up to the stream's end. */
  int64_t final_position;
  /* The first granule position above 0 at the file's start: samples up to
   * the end of the first page of audio, 0 when the head holds none.
   * Whatever a decoder delivers should come within this of
   * final_position. */
  int64_t first_position;
} OggEnd;

static inline int64_t KadexOggGranule(const unsigned char* page) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | page[6 + i];
  return (int64_t)v;
}

/* The length of the page at `page`, or 0 when `available` bytes don't hold
 * a whole page header and body. */
static inline size_t KadexOggPageLength(const unsigned char* page, size_t available) {
  if (available < 27 || memcmp(page, "OggS", 4) != 0 || page[4] != 0) return 0;
  const size_t segments = page[26];
  if (available < 27 + segments) return 0;
  size_t length = 27 + segments;
  for (size_t i = 0; i < segments; ++i) length += page[27 + i];
  return length <= available ? length : 0;
}

/* `head`: the file's first bytes; `tail`: its last bytes (at least
 * KADEX_OGG_MAX_PAGE of them, or the whole file). */
static inline OggEnd KadexOggFindEnd(const unsigned char* head, size_t head_length, const unsigned char* tail,
                              size_t tail_length) {
  OggEnd end = {0, 0, 0};
  /* The last page is the one that ends exactly at the end of the file; a
   * file cut inside a page has none. */
  for (size_t at = tail_length >= 27 ? tail_length - 27 + 1 : 0; at-- > 0;) {
    if (tail[at] != 'O') continue;
    const size_t length = KadexOggPageLength(tail + at, tail_length - at);
    if (length != 0 && at + length == tail_length) {
      end.ends_stream = (tail[at + 5] & 0x04) != 0;
      end.final_position = KadexOggGranule(tail + at);
      break;
    }
  }
  size_t at = 0;
  for (;;) {
    const size_t length = KadexOggPageLength(head + at, head_length - at);
    if (length == 0) break;
    const int64_t position = KadexOggGranule(head + at);
    if (position > 0) {
      end.first_position = position;
      break;
    }
    at += length;
  }
  return end;
}

/* Whether a decoder that delivered `delivered` samples stopped short of
 * the stream's end: the file was cut, or the decoder gave up at damage
 * (told only when the first page of audio was found). */
static inline int KadexOggEndedShort(const OggEnd* end, int64_t delivered) {
  return !end->ends_stream ||
         (end->first_position > 0 && delivered + end->first_position < end->final_position);
}

#endif /* KADEX_OGG_END_H */
