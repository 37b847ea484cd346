/* Whether a file is cut short of what its container declares, read from the
 * container's own size fields with a few reads of the file: for the
 * bundled plugins whose libraries read a cut file as far as it goes and
 * call that the end. Plain C, for the C and the C++ plugins; the plugin
 * supplies the reads (pread, or its library's own I/O).
 *
 * The containers told, by their first bytes, whatever the library reading
 * them calls them:
 *   - RIFF WAVE (plain or extensible), RF64 and BW64 (the ds64 sizes), W64,
 *     AIFF and AIFC, IFF 8SVX and 16SV, CAF, AU, AVR and NIST SPHERE: a
 *     sample chunk that runs past the end of the file; VOC: a first block
 *     of samples that does;
 *   - AVI: a RIFF (or AVIX) chunk, or a list in it such as movi, that runs
 *     past the end;
 *   - Matroska and WebM: a Segment whose declared size the file doesn't
 *     hold, or an element in it (a Cluster, a block of an unsized Cluster)
 *     that runs past the end;
 *   - FLV: a last tag that isn't whole;
 *   - DSF: a file size (the DSD chunk's) or a data chunk larger than the
 *     file;
 *   - ASF: a file size (the File Properties Object's) larger than the file,
 *     unless the broadcast flag says the sizes mean nothing;
 *   - RealMedia: fewer whole packets than its DATA chunk counts.
 * A size that a writer leaves open (0xFFFFFFFF in most, 0 in RIFF, an
 * unknown EBML size, -1 in CAF) declares nothing. Anything else, and a file
 * cut exactly at a chunk's or a tag's end where nothing declares more,
 * can't be told here. */
#ifndef KADEX_CONTAINER_END_H
#define KADEX_CONTAINER_END_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef struct KadexFile {
  void* context;
  /* Up to `count` bytes at offset `at` into `out`; the count read. */
  size_t (*read_at)(void* context, uint64_t at, unsigned char* out, size_t count);
  uint64_t size;
} KadexFile;

static inline int KadexReadWhole(const KadexFile* file, uint64_t at, unsigned char* out, size_t count) {
  return at + count <= file->size && file->read_at(file->context, at, out, count) == count;
}

static inline uint32_t KadexLe32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t KadexLe64(const unsigned char* p) { return KadexLe32(p) | (uint64_t)KadexLe32(p + 4) << 32; }
static inline uint32_t KadexBe32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static inline uint64_t KadexBe64(const unsigned char* p) { return (uint64_t)KadexBe32(p) << 32 | KadexBe32(p + 4); }

/* A bound on the chunks walked, for a file made of empty ones. */
#define KADEX_MOST_CHUNKS 4096

/* RIFF WAVE, RF64/BW64, AIFF/AIFC, 8SVX: the chunks after the 12-byte
 * form header, 32-bit sizes padded to even, until the sample chunk. */
static inline int KadexChunkedSamplesCut(const KadexFile* file, int little, const char* samples) {
  unsigned char head[12];
  if (!KadexReadWhole(file, 0, head, sizeof head)) return 0;
  const int rf64 = memcmp(head, "RF64", 4) == 0 || memcmp(head, "BW64", 4) == 0;
  uint64_t ds64_data = 0;
  uint64_t at = 12;
  for (int chunks = 0; chunks < KADEX_MOST_CHUNKS && at + 8 <= file->size; ++chunks) {
    unsigned char chunk[8];
    if (!KadexReadWhole(file, at, chunk, sizeof chunk)) return 0;
    const uint32_t size = little ? KadexLe32(chunk + 4) : KadexBe32(chunk + 4);
    if (rf64 && memcmp(chunk, "ds64", 4) == 0) {
      unsigned char sizes[16]; /* the RIFF's size, then the data's */
      if (KadexReadWhole(file, at + 8, sizes, sizeof sizes)) ds64_data = KadexLe64(sizes + 8);
    }
    if (memcmp(chunk, samples, 4) == 0) {
      const uint64_t declared = rf64 && size == 0xFFFFFFFFu ? ds64_data : size;
      return declared != 0 && declared != 0xFFFFFFFFu && at + 8 + declared > file->size;
    }
    at += 8 + (uint64_t)size + (size & 1);
  }
  return 0;
}

/* W64: 16-byte GUIDs, 64-bit sizes that count the 24-byte chunk header,
 * chunks aligned to 8 bytes. */
static inline int KadexW64SamplesCut(const KadexFile* file) {
  static const unsigned char kData[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                          0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  uint64_t at = 40;
  for (int chunks = 0; chunks < KADEX_MOST_CHUNKS && at + 24 <= file->size; ++chunks) {
    unsigned char chunk[24];
    if (!KadexReadWhole(file, at, chunk, sizeof chunk)) return 0;
    const uint64_t size = KadexLe64(chunk + 16);
    if (size < 24) return 0;
    if (memcmp(chunk, kData, 16) == 0) return at + size > file->size;
    if (size > file->size) return 0; /* another chunk runs off: not the samples' */
    at += (size + 7) & ~(uint64_t)7;
  }
  return 0;
}

/* CAF: 64-bit big-endian sizes; a data size of -1 runs to the file's end. */
static inline int KadexCafSamplesCut(const KadexFile* file) {
  uint64_t at = 8;
  for (int chunks = 0; chunks < KADEX_MOST_CHUNKS && at + 12 <= file->size; ++chunks) {
    unsigned char chunk[12];
    if (!KadexReadWhole(file, at, chunk, sizeof chunk)) return 0;
    const uint64_t size = KadexBe64(chunk + 4);
    if (memcmp(chunk, "data", 4) == 0) return size != UINT64_MAX && at + 12 + size > file->size;
    if (size > file->size) return 0;
    at += 12 + size;
  }
  return 0;
}

/* VOC: blocks of a type byte and a 24-bit size. The walk stops at the
 * first block of samples (type 1 or 9), which must fit: what follows it
 * can't be found by its size, since some writers state that block a few
 * bytes short of the samples they put in it. */
static inline int KadexVocBlocksCut(const KadexFile* file) {
  unsigned char head[22];
  if (!KadexReadWhole(file, 0, head, sizeof head)) return 0;
  uint64_t at = (uint64_t)head[20] | (uint64_t)head[21] << 8;
  for (int blocks = 0; blocks < KADEX_MOST_CHUNKS && at < file->size; ++blocks) {
    unsigned char block[4];
    if (!KadexReadWhole(file, at, block, 1)) return 0;
    if (block[0] == 0 || block[0] > 9) return 0; /* the terminator, or no block */
    if (!KadexReadWhole(file, at, block, sizeof block)) return 1;
    const uint64_t size = (uint64_t)block[1] | (uint64_t)block[2] << 8 | (uint64_t)block[3] << 16;
    if (at + 4 + size > file->size) return 1;
    if (block[0] == 1 || block[0] == 9) return 0;
    at += 4 + size;
  }
  return 0;
}

/* NIST SPHERE: a text header of "name -type value" lines, its own size on
 * its second line. Uncompressed samples only: a shortened file's length is
 * not its sample count times its sample size. */
static inline int KadexNistSamplesCut(const KadexFile* file) {
  char header[1025];
  const size_t got = file->read_at(file->context, 0, (unsigned char*)header, sizeof header - 1);
  header[got] = 0;
  const uint64_t header_bytes = strtoull(header + 8, NULL, 10);
  const char* coding = strstr(header, "\nsample_coding -s");
  if (coding != NULL) {
    coding = strchr(coding + 17, ' ');
    if (coding == NULL || (strncmp(coding + 1, "pcm", 3) != 0 && strncmp(coding + 1, "ulaw", 4) != 0 &&
                           strncmp(coding + 1, "alaw", 4) != 0) ||
        strstr(coding, "embedded-shorten") != NULL)
      return 0;
  }
  const char* keys[3] = {"\nsample_count -i ", "\nchannel_count -i ", "\nsample_n_bytes -i "};
  uint64_t values[3] = {0, 1, 0};
  for (int k = 0; k < 3; ++k) {
    const char* found = strstr(header, keys[k]);
    if (found != NULL) values[k] = strtoull(found + strlen(keys[k]), NULL, 10);
  }
  if (header_bytes == 0 || values[0] == 0 || values[2] == 0) return 0;
  return header_bytes + values[0] * values[1] * values[2] > file->size;
}

/* AVI: each RIFF chunk (AVI, then AVIX for files past a gigabyte), and
 * each chunk in it (the movi list, the index), must fit in the file. */
static inline int KadexAviCut(const KadexFile* file) {
  uint64_t at = 0;
  for (int riffs = 0; riffs < KADEX_MOST_CHUNKS && at + 12 <= file->size; ++riffs) {
    unsigned char riff[12];
    if (!KadexReadWhole(file, at, riff, sizeof riff)) return 0;
    if (memcmp(riff, "RIFF", 4) != 0) return 0;
    const uint32_t size = KadexLe32(riff + 4);
    const int sized = size != 0 && size != 0xFFFFFFFFu;
    if (sized && at + 8 + size > file->size) return 1;
    const uint64_t end = sized ? at + 8 + size : file->size;
    uint64_t inner = at + 12;
    for (int chunks = 0; chunks < KADEX_MOST_CHUNKS && inner + 8 <= end; ++chunks) {
      unsigned char chunk[8];
      if (!KadexReadWhole(file, inner, chunk, sizeof chunk)) return 1;
      const uint32_t chunk_size = KadexLe32(chunk + 4);
      if (inner + 8 + chunk_size > file->size) return 1;
      inner += 8 + (uint64_t)chunk_size + (chunk_size & 1);
    }
    at = end + (end & 1);
  }
  return 0;
}

/* An EBML number at p (`available` bytes): its value, its length in
 * bytes (0: none), and whether it is the all-ones "unknown". */
static inline uint64_t KadexEbmlNumber(const unsigned char* p, size_t available, int keep_marker, size_t* length,
                                int* unknown) {
  *length = 0;
  *unknown = 0;
  if (available == 0 || p[0] == 0) return 0;
  size_t n = 1;
  while ((p[0] & (0x80 >> (n - 1))) == 0) ++n;
  if (n > available || n > 8) return 0;
  uint64_t v = keep_marker ? p[0] : p[0] & (0xFF >> n);
  int ones = (p[0] & (0xFF >> n)) == (0xFF >> n);
  for (size_t i = 1; i < n; ++i) {
    v = v << 8 | p[i];
    ones = ones && p[i] == 0xFF;
  }
  *length = n;
  *unknown = ones;
  return v;
}

/* Matroska and WebM: the EBML header, the Segment, and a walk over the
 * Segment's elements. An unsized Cluster (a live stream's) is walked into,
 * its blocks checked one by one; any other unsized element ends the walk. */
static inline int KadexMatroskaCut(const KadexFile* file) {
  uint64_t at = 0;
  int in_segment = 0;
  uint64_t end = file->size;
  for (;;) {
    if (at >= end) return 0;
    unsigned char head[12];
    const size_t got = file->read_at(file->context, at, head, at + 12 <= file->size ? 12 : (size_t)(file->size - at));
    size_t id_length, size_length;
    int unknown;
    const uint64_t id = KadexEbmlNumber(head, got, 1, &id_length, &unknown);
    if (id_length == 0 || id_length > 4) return in_segment && got < 12; /* cut in an element's header */
    const uint64_t size = KadexEbmlNumber(head + id_length, got - id_length, 0, &size_length, &unknown);
    if (size_length == 0) return in_segment && got < 12;
    const uint64_t body = at + id_length + size_length;
    if (!in_segment) {
      if (at == 0 && id != 0x1A45DFA3) return 0;
      if (id == 0x18538067) {
        in_segment = 1;
        if (!unknown) {
          if (body + size > file->size) return 1;
          end = body + size;
        }
        at = body;
        continue;
      }
      if (unknown) return 0;
      at = body + size;
      continue;
    }
    if (unknown) {
      if (id != 0x1F43B675) return 0;
      at = body;
      continue;
    }
    if (body + size > file->size) return 1;
    at = body + size;
  }
}

/* FLV: the file ends with the size of its last tag, which must be the tag
 * that ends there. */
static inline int KadexFlvCut(const KadexFile* file) {
  unsigned char head[9];
  unsigned char last[4];
  if (!KadexReadWhole(file, 0, head, sizeof head)) return 0;
  const uint64_t data_start = KadexBe32(head + 5) + 4ull;
  if (file->size < data_start) return 1;
  if (file->size == data_start) return 0;
  if (!KadexReadWhole(file, file->size - 4, last, sizeof last)) return 1;
  const uint64_t tag_size = KadexBe32(last);
  if (tag_size < 11 || tag_size + 4 > file->size - data_start) return 1;
  unsigned char tag[4];
  if (!KadexReadWhole(file, file->size - 4 - tag_size, tag, sizeof tag)) return 1;
  const uint32_t type = tag[0] & 0x1F;
  const uint64_t data_size = (uint64_t)tag[1] << 16 | (uint64_t)tag[2] << 8 | tag[3];
  return !((type == 8 || type == 9 || type == 18) && data_size + 11 == tag_size);
}

/* DSF: the DSD chunk (28 bytes: the total file size at 12), the fmt
 * chunk, then the data chunk; 64-bit sizes that count each chunk's header. */
static inline int KadexDsfCut(const KadexFile* file) {
  unsigned char dsd[28];
  unsigned char chunk[12];
  if (!KadexReadWhole(file, 0, dsd, sizeof dsd)) return 1;
  if (KadexLe64(dsd + 12) > file->size) return 1;
  uint64_t at = KadexLe64(dsd + 4);
  if (!KadexReadWhole(file, at, chunk, sizeof chunk)) return 1;
  at += KadexLe64(chunk + 4); /* past fmt */
  if (!KadexReadWhole(file, at, chunk, sizeof chunk)) return 1;
  return memcmp(chunk, "data", 4) == 0 && at + KadexLe64(chunk + 4) > file->size;
}

/* ASF: the header object's objects (a 16-byte GUID, a 64-bit size that
 * counts it) until the File Properties Object, whose file size is at 40
 * and flags at 88 (bit 0: a broadcast, whose sizes are left unset). */
static inline int KadexAsfCut(const KadexFile* file) {
  static const unsigned char kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                    0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  unsigned char head[30];
  if (!KadexReadWhole(file, 0, head, sizeof head)) return 1;
  const uint64_t end = KadexLe64(head + 16);
  uint64_t at = 30;
  for (int objects = 0; objects < KADEX_MOST_CHUNKS && at + 24 <= end; ++objects) {
    unsigned char object[92];
    if (!KadexReadWhole(file, at, object, 24)) return 1;
    const uint64_t size = KadexLe64(object + 16);
    if (memcmp(object, kFileProperties, 16) == 0) {
      if (!KadexReadWhole(file, at, object, sizeof object)) return 1;
      return (KadexLe32(object + 88) & 1) == 0 && KadexLe64(object + 40) > file->size;
    }
    if (size < 24) return 0;
    at += size;
  }
  return 0;
}

/* RealMedia: chunks of a 4-byte id and a big-endian 32-bit size, until the
 * DATA chunk, whose header (18 bytes) counts its packets. The packets (a
 * 16-bit version, a 16-bit length that counts their 12-byte header) are
 * walked: fewer whole ones than counted is a cut. The DATA chunk's own size
 * can't tell, as some writers state it 10 bytes long. */
static inline int KadexRealMediaCut(const KadexFile* file) {
  uint64_t at = 0;
  for (int chunks = 0; chunks < KADEX_MOST_CHUNKS && at + 8 <= file->size; ++chunks) {
    unsigned char chunk[18];
    if (!KadexReadWhole(file, at, chunk, 8)) return 0;
    const uint32_t size = KadexBe32(chunk + 4);
    if (memcmp(chunk, "DATA", 4) == 0) {
      if (!KadexReadWhole(file, at, chunk, sizeof chunk)) return 1;
      const uint32_t counted = KadexBe32(chunk + 10);
      uint64_t packet = at + sizeof chunk;
      for (uint32_t n = 0; n < counted; ++n) {
        unsigned char head[4];
        if (!KadexReadWhole(file, packet, head, sizeof head)) return 1;
        const uint32_t length = (uint32_t)head[2] << 8 | head[3];
        if (length < 12 || packet + length > file->size) return 1;
        packet += length;
      }
      return 0;
    }
    if (size < 8) return 0;
    at += size;
  }
  return 0;
}

/* Whether the file's container declares more than the file holds, or (FLV)
 * ends inside its last tag. 0 for a whole file and for one whose container
 * isn't told here. */
static inline int KadexContainerIsCut(const KadexFile* file) {
  unsigned char head[28];
  memset(head, 0, sizeof head);
  file->read_at(file->context, 0, head, file->size < sizeof head ? (size_t)file->size : sizeof head);
  static const unsigned char kW64Riff[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                             0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  if ((memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0 || memcmp(head, "BW64", 4) == 0) &&
      memcmp(head + 8, "WAVE", 4) == 0)
    return KadexChunkedSamplesCut(file, 1, "data");
  if (memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "AVI ", 4) == 0) return KadexAviCut(file);
  if (memcmp(head, "FORM", 4) == 0) {
    if (memcmp(head + 8, "AIFF", 4) == 0 || memcmp(head + 8, "AIFC", 4) == 0)
      return KadexChunkedSamplesCut(file, 0, "SSND");
    if (memcmp(head + 8, "8SVX", 4) == 0 || memcmp(head + 8, "16SV", 4) == 0)
      return KadexChunkedSamplesCut(file, 0, "BODY");
    return 0;
  }
  if (memcmp(head, kW64Riff, 16) == 0) return KadexW64SamplesCut(file);
  if (memcmp(head, "caff", 4) == 0) return KadexCafSamplesCut(file);
  if (memcmp(head, ".snd", 4) == 0) {
    const uint64_t offset = KadexBe32(head + 4);
    const uint32_t bytes = KadexBe32(head + 8);
    return bytes != 0xFFFFFFFFu && offset + bytes > file->size;
  }
  if (memcmp(head, "Creative Voice File\x1A", 20) == 0) return KadexVocBlocksCut(file);
  if (memcmp(head, "2BIT", 4) == 0) {
    unsigned char avr[30];
    if (!KadexReadWhole(file, 0, avr, sizeof avr)) return 0;
    const uint64_t channels = avr[12] == 0xFF && avr[13] == 0xFF ? 2 : 1;
    const uint64_t bits = (uint64_t)avr[14] << 8 | avr[15];
    const uint64_t frames = KadexBe32(avr + 26);
    return bits % 8 == 0 && 128 + frames * channels * (bits / 8) > file->size;
  }
  if (memcmp(head, "NIST_1A\n", 8) == 0) return KadexNistSamplesCut(file);
  if (head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) return KadexMatroskaCut(file);
  if (memcmp(head, "FLV", 3) == 0) return KadexFlvCut(file);
  if (memcmp(head, "DSD ", 4) == 0) return KadexDsfCut(file);
  static const unsigned char kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  if (memcmp(head, kAsfHeader, 16) == 0) return KadexAsfCut(file);
  if (memcmp(head, ".RMF", 4) == 0) return KadexRealMediaCut(file);
  return 0;
}

#endif /* KADEX_CONTAINER_END_H */
