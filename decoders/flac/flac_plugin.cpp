// FLAC decoder plugin for kadex, on libFLAC: native FLAC files
// (flac_decoding.h decodes them, and says what counts as a fault). A file
// whose metadata can't be read is refused at Open.
//
// A long file decodes on one thread per core the process may run on
// (parallel_runs.h keeps them, as for 08-wavpack): the frames are split
// into runs of a fixed number of whole frames, and each thread, with the
// file and a libFLAC decoder of its own, finds where its run's first frame
// begins, decodes the run into a slot of its own, and notes where its last
// frame ended; Decode hands the slots out in order, and the MD5 signature
// is computed over them in order. Only a stream of one block size, with
// its length declared, is split so.
//
// A frame's start is found by searching (seek table points and the frame
// numbers of the headers met on the way narrow it down): a frame header is
// taken where its sync code, fields and CRC-8 agree with STREAMINFO and its
// frame number is the one sought. A sync code can appear inside a frame's
// data, so that is not yet proof; the proof is the run before: a run is
// handed out only when it begins exactly where the run before it ended
// (the first where the metadata ends), its frames came out with no error,
// numbered one after the other from its first, each of the stream's block
// size (the stream's last may be shorter), and the last run ends with the
// stream's declared length and the file's end. Every frame a decoder reads
// from a proven frame start is then the frame one decoder reading the
// whole file would have read there, with the same samples: frames decode
// alone, given STREAMINFO, and what libFLAC carries from one frame to the
// next (the frame before, to fill a hole in the numbering with silence)
// can't differ where the numbering goes on across the join.
//
// Anything else (a run that faults, a start not found, a run that doesn't
// begin where the one before ended: damage, a cut, an odd file) hands the
// stream to the one-thread decoder at the point reached: it decodes the
// file again from its start, the samples already handed out hashed but not
// handed out twice, and goes on as it would have alone, with all of its
// checks. So the output, and whether and where the stream faults, are the
// one thread's.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "flac_decoding.h"
#include "kadex_plugin.h"
#include "parallel_runs.h"
#include "plugin_support.h"

namespace {

using kadex_flac::FlacStream;
using kadex_plugin::ParallelRuns;
using kadex_plugin::RunSlot;

// A thread's run: whole frames, about this many bytes of output.
constexpr size_t kRunBytes = 192 * 1024;
// A frame of more output than this is too big for runs of whole frames
// within the slots' memory: such a stream decodes on one thread.
constexpr size_t kMostFrameBytes = 1024 * 1024;
// A stream of fewer runs than this decodes on one thread: the threads
// can't win back what starting them costs. Measured on 8 cores of a
// 2.0 GHz Xeon, CD audio (a run is 1.1 s of it), threads against one
// thread, median wall time: 5 runs 0.64 idle, but 1.05 with a busy loop on
// 7 of the cores; 6 runs 0.62 and 0.90; 3 runs 0.92 and 1.14.
constexpr uint64_t kFewestRuns = 6;
constexpr unsigned kMostThreads = 16;
// All the slots together hold at most this much.
constexpr size_t kSlotsBytes = 4 * 1024 * 1024;
// A frame's start is sought through at most this many narrowings, each
// scanning at most kScanBytes (or two of the largest frames STREAMINFO
// allows, where that is more) forward, a window at a time.
constexpr int kSearchSteps = 32;
constexpr size_t kScanBytes = 64 * 1024;
constexpr size_t kWindowBytes = 16 * 1024;
// The longest frame header: sync and codes (4 bytes), a frame number of up
// to 6 bytes, block size and rate of up to 2 each, the CRC-8.
constexpr size_t kLongestHeader = 4 + 6 + 2 + 2 + 1;

struct Stream {
  FlacStream* flac = nullptr;  // the one-thread decoder, on the file from its start
  kadex_plugin::String16 path;  // for the threads' own handles
  // The runs: `run_frames` frames of `block` samples each (the last run
  // what is left), from frame 0 at flac->first_frame.
  unsigned block = 0;
  uint64_t frames = 0;
  uint64_t run_frames = 0;
  int64_t runs = 0;
  size_t piece_bytes = 0;  // handed out a Decode at a time: whole sample frames, about kBlockBytes
  // "fLaC" and STREAMINFO, the one metadata block: what a thread's decoder
  // reads before the frames of its runs (WriteHead).
  unsigned char head[4 + 4 + FLAC__STREAM_METADATA_STREAMINFO_LENGTH] = {};
  std::unique_ptr<ParallelRuns> parallel;  // null: the one-thread decoder decodes
};

void DeleteStream(Stream* stream) {
  stream->parallel.reset();  // its threads read the stream
  if (stream->flac != nullptr) kadex_flac::DeleteStream(stream->flac);
  delete stream;
}

// ---- Frame headers ---------------------------------------------------------

uint8_t Crc8(const unsigned char* data, size_t n) {
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) != 0 ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
  }
  return static_cast<uint8_t>(crc);
}

enum class Header { kNone, kFrame, kShort };

// Whether `p` (with `available` bytes after it) starts the header of a
// frame of this stream, numbered *number: fixed block size, the stream's
// block size (or what is left of the stream, for its last frame), rate,
// channels and depth, a well-formed frame number below the frame count, and
// the CRC-8 of it all. kShort: too few bytes to tell.
Header ParseHeader(const Stream& stream, const unsigned char* p, size_t available, uint64_t* number) {
  static const unsigned kRates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  static const unsigned kDepths[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  const FlacStream& flac = *stream.flac;
  if (available < 5) return Header::kShort;
  // Sync code, reserved bit 0, fixed block size.
  if (p[0] != 0xFF || p[1] != 0xF8) return Header::kNone;
  const unsigned size_code = p[2] >> 4;
  const unsigned rate_code = p[2] & 0x0F;
  const unsigned channel_code = p[3] >> 4;
  const unsigned depth_code = (p[3] >> 1) & 0x07;
  if (size_code == 0 || rate_code == 15 || channel_code > 10 || depth_code == 3 || (p[3] & 1) != 0)
    return Header::kNone;
  if ((channel_code < 8 ? channel_code + 1 : 2) != flac.channels) return Header::kNone;
  if ((depth_code == 0 ? flac.depth : kDepths[depth_code]) != flac.depth) return Header::kNone;
  if (rate_code != 0 && rate_code < 12 && kRates[rate_code] != flac.rate) return Header::kNone;
  // The frame number, UTF-8 coded in 1 to 6 bytes.
  size_t at = 4;
  const unsigned lead = p[at++];
  unsigned extra = 0;
  uint64_t value = 0;
  if (lead < 0x80) {
    value = lead;
  } else if (lead >= 0xC0 && lead < 0xE0) {
    value = lead & 0x1F, extra = 1;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    value = lead & 0x0F, extra = 2;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    value = lead & 0x07, extra = 3;
  } else if (lead >= 0xF8 && lead < 0xFC) {
    value = lead & 0x03, extra = 4;
  } else if (lead >= 0xFC && lead < 0xFE) {
    value = lead & 0x01, extra = 5;
  } else {
    return Header::kNone;
  }
  const size_t size_bytes = size_code == 6 ? 1 : size_code == 7 ? 2 : 0;
  const size_t rate_bytes = rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
  if (available < at + extra + size_bytes + rate_bytes + 1) return Header::kShort;
  for (unsigned k = 0; k < extra; ++k) {
    const unsigned c = p[at++];
    if ((c & 0xC0) != 0x80) return Header::kNone;
    value = (value << 6) | (c & 0x3F);
  }
  unsigned size = 0;
  if (size_code == 1) {
    size = 192;
  } else if (size_code <= 5) {
    size = 576u << (size_code - 2);
  } else if (size_code <= 7) {
    size = (size_bytes == 1 ? p[at] : (p[at] << 8) | p[at + 1]) + 1u;
    at += size_bytes;
  } else {
    size = 256u << (size_code - 8);
  }
  if (rate_bytes > 0) {
    const unsigned v = rate_bytes == 1 ? p[at] : (p[at] << 8) | p[at + 1];
    at += rate_bytes;
    if ((rate_code == 12 ? v * 1000 : rate_code == 13 ? v : v * 10) != flac.rate) return Header::kNone;
  }
  if (Crc8(p, at) != p[at]) return Header::kNone;
  if (value >= stream.frames) return Header::kNone;
  const uint64_t left = flac.total_samples - value * stream.block;
  if (size != (value + 1 == stream.frames ? left : stream.block)) return Header::kNone;
  *number = value;
  return Header::kFrame;
}

// ---- A thread's decoding ---------------------------------------------------

// A thread's own file and decoder, and the run it is on. Its decoder reads
// the stream's STREAMINFO once, then, for each run, the file from the run's
// first frame on: to it, every run is the rest of a stream.
class RunDecoder {
 public:
  explicit RunDecoder(const Stream* stream) : stream_(stream) {}
  RunDecoder(const RunDecoder&) = delete;
  RunDecoder& operator=(const RunDecoder&) = delete;
  ~RunDecoder() {
    if (decoder_ != nullptr) FLAC__stream_decoder_delete(decoder_);
    if (file_ != nullptr) std::fclose(file_);
  }

  bool operator()(int64_t run, RunSlot& slot) {
    const FlacStream& flac = *stream_->flac;
    if (!Ready()) return false;
    const uint64_t first = static_cast<uint64_t>(run) * stream_->run_frames;
    int64_t start = 0;
    if (!FindFrame(first, &start)) return false;
    // A run that went wrong may leave a byte looked ahead in the decoder;
    // the next starts on a new one.
    if (failed_ && !StartDecoder()) return false;
    failed_ = true;
    if (!FLAC__stream_decoder_flush(decoder_) || KadexSeekFile(file_, start, SEEK_SET) != 0) return false;
    at_ = start;
    on_file_ = true;
    slot_ = &slot;
    run_first_ = first * stream_->block;
    next_sample_ = run_first_;
    const bool last = run + 1 == stream_->runs;
    const uint64_t frames = last ? stream_->frames - first : stream_->run_frames;
    run_end_ = last ? flac.total_samples : (first + frames) * stream_->block;
    fault_ = false;
    slot.begins = start;
    while (next_sample_ < run_end_) {
      if (!FLAC__stream_decoder_process_single(decoder_) || fault_ ||
          FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM)
        return false;
    }
    if (last) {
      // The stream ends here: nothing after the last frame, as one
      // decoder would find.
      if (!FLAC__stream_decoder_process_single(decoder_) || fault_ ||
          FLAC__stream_decoder_get_state(decoder_) != FLAC__STREAM_DECODER_END_OF_STREAM)
        return false;
    } else {
      FLAC__uint64 position = 0;
      if (!FLAC__stream_decoder_get_decode_position(decoder_, &position)) return false;
      slot.ends = static_cast<int64_t>(position);
    }
    failed_ = false;
    return true;
  }

 private:
  // The file opened and its length known, and the decoder past the
  // metadata.
  bool Ready() {
    if (file_ == nullptr) {
      file_ = KadexOpenFile(stream_->path.c_str());
      if (file_ == nullptr || KadexSeekFile(file_, 0, SEEK_END) != 0) return false;
      length_ = KadexTellFile(file_);
      if (length_ <= 0) return false;
      try {
        window_.resize(kWindowBytes);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    return decoder_ != nullptr || StartDecoder();
  }

  bool StartDecoder() {
    if (decoder_ != nullptr) FLAC__stream_decoder_delete(decoder_);
    decoder_ = FLAC__stream_decoder_new();
    if (decoder_ == nullptr) return false;
    FLAC__stream_decoder_set_md5_checking(decoder_, false);
    head_at_ = 0;
    on_file_ = false;
    if (FLAC__stream_decoder_init_stream(decoder_, Read, nullptr, Tell, nullptr, nullptr, Write, nullptr, Error,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return false;
    fault_ = false;
    return FLAC__stream_decoder_process_until_end_of_metadata(decoder_) && !fault_ &&
           FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC;
  }

  // Reads what the file holds at `offset`, at most `bytes`, into the window.
  size_t ReadAt(int64_t offset, size_t bytes) {
    if (KadexSeekFile(file_, offset, SEEK_SET) != 0) return 0;
    return std::fread(window_.data(), 1, bytes < window_.size() ? bytes : window_.size(), file_);
  }

  // Whether a seek point's offset holds the header of the frame its sample
  // begins: that frame and where, if so.
  bool IsFrameAt(const std::pair<uint64_t, uint64_t>& point, uint64_t* frame, int64_t* offset) {
    if (point.first % stream_->block != 0) return false;
    const int64_t at = static_cast<int64_t>(stream_->flac->first_frame + point.second);
    if (point.second > static_cast<uint64_t>(length_) || at >= length_) return false;
    const size_t got = ReadAt(at, kLongestHeader);
    uint64_t number = 0;
    if (ParseHeader(*stream_, window_.data(), got, &number) != Header::kFrame || number != point.first / stream_->block)
      return false;
    *frame = number;
    *offset = at;
    return true;
  }

  // Where frame `target` begins, by narrowing a span known to hold it:
  // from a frame start (the first frame, or a seek point at or before it)
  // to the end of the file (or a seek point after it). Each step scans
  // forward from a guess in between for frame headers: the one sought ends
  // the search, one before it moves the span's start up, one after it moves
  // the span's end down to the guess. A header found in a frame's data
  // misleads only the search; the runs' joins check what it finds.
  bool FindFrame(uint64_t target, int64_t* where) {
    const FlacStream& flac = *stream_->flac;
    const int64_t first_frame = static_cast<int64_t>(flac.first_frame);
    if (target == 0) {
      *where = first_frame;
      return true;
    }
    uint64_t low_frame = 0, high_frame = stream_->frames;
    int64_t low = first_frame, high = length_;
    // The seek points on either side of the target, where a frame header
    // of their number stands at their offset (a seek table may be wrong).
    const auto& points = flac.seek_points;
    const auto before = [](uint64_t sample, const std::pair<uint64_t, uint64_t>& point) {
      return sample < point.first;
    };
    const size_t after =
        static_cast<size_t>(std::upper_bound(points.begin(), points.end(), target * stream_->block, before) -
                            points.begin());
    uint64_t frame = 0;
    int64_t offset = 0;
    if (after > 0 && IsFrameAt(points[after - 1], &frame, &offset)) low_frame = frame, low = offset;
    if (after < points.size() && IsFrameAt(points[after], &frame, &offset) && offset > low)
      high_frame = frame, high = offset;
    const size_t largest = 2 * (static_cast<size_t>(stream_->block) * flac.channels * 4 + kLongestHeader + 2);
    const int64_t scan = static_cast<int64_t>(largest > kScanBytes ? largest : kScanBytes);
    for (int step = 0; step < kSearchSteps; ++step) {
      if (high <= low) return false;
      // Half a frame short of the target, so that scanning forward meets
      // its header.
      int64_t guess = low;
      if (target > low_frame) {
        const double share =
            (static_cast<double>(target - low_frame) - 0.5) / static_cast<double>(high_frame - low_frame);
        guess = low + static_cast<int64_t>(share * static_cast<double>(high - low));
        if (guess < low) guess = low;
        if (guess >= high) guess = high - 1;
      }
      bool moved = false;
      bool past = false;  // a header after the target: the span ends at the guess
      // Headers that begin before the span's end count, though they may
      // end after it.
      const int64_t read_end = high + static_cast<int64_t>(kLongestHeader) < length_
                                   ? high + static_cast<int64_t>(kLongestHeader)
                                   : length_;
      for (int64_t from = guess; !past && from < high && from - guess < scan;) {
        const size_t got = ReadAt(from, static_cast<size_t>(read_end - from));
        if (got == 0) return false;
        // A header that may go on past the window is looked at in the next.
        size_t limit = from + static_cast<int64_t>(got) >= read_end ? got
                       : got > kLongestHeader                       ? got - kLongestHeader
                                                                    : 0;
        if (static_cast<int64_t>(limit) > high - from) limit = static_cast<size_t>(high - from);
        if (limit == 0) return false;
        for (size_t i = 0; i < limit; ++i) {
          const void* sync = std::memchr(window_.data() + i, 0xFF, limit - i);
          if (sync == nullptr) break;
          i = static_cast<size_t>(static_cast<const unsigned char*>(sync) - window_.data());
          uint64_t number = 0;
          if (ParseHeader(*stream_, window_.data() + i, got - i, &number) != Header::kFrame) continue;
          const int64_t offset = from + static_cast<int64_t>(i);
          if (number == target && offset >= low) {
            *where = offset;
            return true;
          }
          if (number > target && number < high_frame) {
            high_frame = number;
            high = guess > low ? guess : offset;
            past = moved = true;
            break;
          }
          if (number < target && number > low_frame && offset > low) {
            low_frame = number;
            low = offset;
            moved = true;
          }
          // Else a header that contradicts the span: one inside a frame.
        }
        from += static_cast<int64_t>(limit);
      }
      if (!moved) return false;
    }
    return false;
  }

  // ---- libFLAC's callbacks

  // The head, then the file from where the run began.
  static FLAC__StreamDecoderReadStatus Read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                            void* client) {
    RunDecoder* self = static_cast<RunDecoder*>(client);
    const size_t head = sizeof self->stream_->head;
    if (self->head_at_ < head) {
      const size_t n = *bytes < head - self->head_at_ ? *bytes : head - self->head_at_;
      std::memcpy(buffer, self->stream_->head + self->head_at_, n);
      self->head_at_ += n;
      *bytes = n;
      return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    if (!self->on_file_) {
      // Past the head before a run: nothing more there.
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const size_t got = std::fread(buffer, 1, *bytes, self->file_);
    self->at_ += static_cast<int64_t>(got);
    *bytes = got;
    if (got > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    return std::ferror(self->file_) ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                                    : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }

  // The file's offset of the next byte read, so that the decode position
  // is a place in the file.
  static FLAC__StreamDecoderTellStatus Tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
    const RunDecoder* self = static_cast<const RunDecoder*>(client);
    *offset = self->on_file_ ? static_cast<FLAC__uint64>(self->at_) : self->head_at_;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  // A frame of the run: the next one, of the stream's format and block
  // size, into the slot where its samples belong.
  static FLAC__StreamDecoderWriteStatus Write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client) {
    RunDecoder* self = static_cast<RunDecoder*>(client);
    const FlacStream& flac = *self->stream_->flac;
    const FLAC__FrameHeader& header = frame->header;
    const unsigned n = header.blocksize;
    if (!self->on_file_ || !kadex_flac::FrameFits(flac, header) ||
        header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ||
        header.number.sample_number != self->next_sample_ || self->run_end_ - self->next_sample_ < n ||
        (n != self->stream_->block && self->next_sample_ + n != flac.total_samples)) {
      self->fault_ = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    RunSlot& slot = *self->slot_;
    const unsigned done = static_cast<unsigned>(self->next_sample_ - self->run_first_);
    const size_t bytes = kadex_flac::BlockBytes(flac, n);
    const size_t signed_bytes = kadex_flac::SignedCopyBytes(flac, n);
    kadex_flac::PackFrame(flac, buffer, n, slot.out.data() + kadex_flac::BlockBytes(flac, done),
                          signed_bytes > 0 ? slot.signed_.data() + kadex_flac::SignedCopyBytes(flac, done) : nullptr);
    slot.bytes += bytes;
    slot.signed_bytes += signed_bytes;
    self->next_sample_ += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<RunDecoder*>(client)->fault_ = true;
  }

  const Stream* stream_;
  std::FILE* file_ = nullptr;
  int64_t length_ = 0;
  FLAC__StreamDecoder* decoder_ = nullptr;
  kadex_plugin::Buffer<unsigned char> window_;
  size_t head_at_ = 0;    // of the head, read so far
  bool on_file_ = false;  // past the head, on a run's frames
  int64_t at_ = 0;      // in the file, the next byte the decoder reads
  RunSlot* slot_ = nullptr;
  uint64_t run_first_ = 0;    // the run's first sample
  uint64_t next_sample_ = 0;  // the next frame's first sample
  uint64_t run_end_ = 0;      // the sample after the run's last
  bool fault_ = false;
  bool failed_ = false;  // the last run went wrong
};

// STREAMINFO as it stands in a file, behind "fLaC".
void WriteHead(const FLAC__StreamMetadata_StreamInfo& info, unsigned char* out) {
  std::memcpy(out, "fLaC", 4);
  out[4] = 0x80;  // the last metadata block; type 0, STREAMINFO
  out[5] = 0;
  out[6] = 0;
  out[7] = FLAC__STREAM_METADATA_STREAMINFO_LENGTH;
  unsigned char* p = out + 8;
  auto put = [&p](uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) *p++ = static_cast<unsigned char>(v >> (8 * k));
  };
  put(info.min_blocksize, 2);
  put(info.max_blocksize, 2);
  put(info.min_framesize, 3);
  put(info.max_framesize, 3);
  // 20 bits of rate, 3 of channels - 1, 5 of depth - 1, 36 of total samples.
  put((static_cast<uint64_t>(info.sample_rate) << 44) | (static_cast<uint64_t>(info.channels - 1) << 41) |
          (static_cast<uint64_t>(info.bits_per_sample - 1) << 36) | (info.total_samples & 0xFFFFFFFFFull),
      8);
  std::memcpy(p, info.md5sum, 16);
}

// Threads for a long stream of one block size, with its length declared,
// in a file that can seek; none where that isn't so, or where they can't
// be had.
void StartThreads(Stream* stream, std::FILE* file) {
  const FlacStream& flac = *stream->flac;
  if (flac.total_samples == 0 || flac.first_frame == 0 || flac.min_blocksize != flac.max_blocksize ||
      flac.max_blocksize < 16)
    return;
  const unsigned block = flac.max_blocksize;
  const size_t frame_bytes = kadex_flac::BlockBytes(flac, block);
  const size_t signed_frame_bytes = kadex_flac::SignedCopyBytes(flac, block);
  if (frame_bytes + signed_frame_bytes > kMostFrameBytes) return;
  const uint64_t frames = (flac.total_samples + block - 1) / block;
  const uint64_t nearest = (kRunBytes + frame_bytes / 2) / frame_bytes;
  const uint64_t run_frames = nearest > 0 ? nearest : 1;
  const uint64_t runs = (frames + run_frames - 1) / run_frames;
  // A pipe, say, opened again by each thread, would give them its data.
  if (runs < kFewestRuns || KadexTellFile(file) < 0) return;
  unsigned cores = kadex_plugin::UsableCores();
  if (cores < 2) return;
  if (cores > kMostThreads) cores = kMostThreads;
  const unsigned most = ParallelRuns::MostThreads(run_frames * (frame_bytes + signed_frame_bytes), kSlotsBytes);
  if (most < 2) return;
  if (cores > most) cores = most;
  const unsigned threads = runs < cores ? static_cast<unsigned>(runs) : cores;
  stream->block = block;
  stream->frames = frames;
  stream->run_frames = run_frames;
  stream->runs = static_cast<int64_t>(runs);
  const size_t sample_frame = kadex_flac::BlockBytes(flac, 1);
  stream->piece_bytes = (kadex_flac::kBlockBytes + sample_frame - 1) / sample_frame * sample_frame;
  WriteHead(flac.stream_info, stream->head);
  std::unique_ptr<ParallelRuns> parallel(new (std::nothrow) ParallelRuns);
  if (parallel == nullptr) return;
  // Where they can't all start, the one-thread decoder decodes.
  if (parallel->Start(stream->runs, threads, run_frames * frame_bytes, run_frames * signed_frame_bytes,
                      flac.check_signature, [stream] { return RunDecoder(stream); }))
    stream->parallel = std::move(parallel);
}

// Decode, with threads: the runs in order; at a run that can't be handed
// out, the one-thread decoder from there.
uint32_t DecodeRuns(Stream* stream, StreamInfo* info, int32_t* end) {
  unsigned char* data = nullptr;
  size_t bytes = 0;
  switch (stream->parallel->Take(stream->piece_bytes, &data, &bytes)) {
    case ParallelRuns::Taken::kPiece:
      info->DataPointer = data;
      info->DataBytes = static_cast<uint32_t>(bytes);
      return info->DataBytes;
    case ParallelRuns::Taken::kEnd:
      // A stream without a signature passes.
      if (stream->flac->check_signature) {
        unsigned char digest[16];
        stream->parallel->Digest(digest);
        if (std::memcmp(digest, stream->flac->signature, sizeof digest) != 0) return KadexBlockFault(info, end);
      }
      *end = 1;
      info->DataPointer = nullptr;
      info->DataBytes = 0;
      return 0;
    case ParallelRuns::Taken::kFailed:
      break;
  }
  const uint64_t handed = static_cast<uint64_t>(stream->parallel->Failed()) * stream->run_frames * stream->block;
  stream->parallel.reset();
  if (!kadex_flac::PrepareBlocks(stream->flac)) return KadexBlockFault(info, end);
  stream->flac->handed_before = handed;
  return kadex_flac::DecodeBlock(stream->flac, info, end);
}

kadex_plugin::String16 g_summary;

const KadexChar* KADEX_CALL GetSummary() { return g_summary.c_str(); }

const KadexChar* KADEX_CALL GetExtensions() { return KADEX_TEXT("*.flac"); }

int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  std::FILE* file = KadexOpenFile(path);
  if (file == nullptr) return 0;
  Stream* stream = new (std::nothrow) Stream;
  if (stream == nullptr) {
    std::fclose(file);
    return 0;
  }
  stream->flac = kadex_flac::OpenMetadata(file, kadex_flac::Container::kNative, info->Bits == -32, 0, true);
  if (stream->flac == nullptr) {
    DeleteStream(stream);
    return 0;
  }
  try {
    stream->path = path;
    StartThreads(stream, file);
  } catch (const std::bad_alloc&) {
  }
  if (stream->parallel == nullptr && !kadex_flac::PrepareBlocks(stream->flac)) {
    DeleteStream(stream);
    return 0;
  }
  return KadexOpened(info, stream, static_cast<int32_t>(stream->flac->channels), kadex_flac::OutputBits(*stream->flac),
                     static_cast<int32_t>(stream->flac->rate), 0);
}

uint32_t KADEX_CALL Decode(void* /*buffer*/, StreamInfo* info, int32_t* end) {
  Stream* stream = kadex_plugin::StreamOf<Stream>(info);
  if (stream == nullptr) return KadexBlockFault(info, end);
  if (stream->parallel != nullptr) return DecodeRuns(stream, info, end);
  return kadex_flac::DecodeBlock(stream->flac, info, end);
}

void DescribeLibrary() {
  g_summary = KADEX_TEXT("FLAC decoder on libFLAC ") + kadex_plugin::Ascii16(kadex_flac::LibraryVersion()) +
              KADEX_TEXT(": PCM at the stream's own depth (8, 16, 24 or 32 bits), 32-bit float on request");
}

}  // namespace

extern "C" KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  return kadex_plugin::FillModule(
      module, {GetSummary, GetExtensions, Open, Decode, kadex_plugin::Close<Stream, DeleteStream>, {}},
      DescribeLibrary);
}
