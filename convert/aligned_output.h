// The way the sample stream goes to the output. A WAV file's samples start
// 44 bytes in, so written block by block every write would begin and end
// inside a page of the file, and the system would fill each of those pages
// in two writes. Instead, the bytes of a block past the last page boundary
// it reaches are held back and go out ahead of the next block, in the same
// write: every write of a block that reaches a boundary ends on one, and
// only those few bytes, less than a page, are ever copied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kadex {

// The page the writes are aligned to; larger pages are multiples of it.
inline constexpr size_t kOutputPage = 4096;

// How many of `length` new bytes go out now, when `position` bytes of the
// stream are out and `held` more wait before the new ones: those up to the
// last page boundary the new ones reach, or all of them if they reach none.
size_t BytesToSendNow(uint64_t position, size_t held, size_t length);

class AlignedOutput {
 public:
  // `position`: the bytes already written to `out`, from the stream's start.
  AlignedOutput(platform::Output* out, uint64_t position) : out_(out), position_(position) {}
  AlignedOutput(const AlignedOutput&) = delete;
  AlignedOutput& operator=(const AlignedOutput&) = delete;

  // Sends the block, apart from the part of it held back, in one write.
  bool Append(const uint8_t* block, size_t length);
  // Sends what is held back.
  bool Flush();

 private:
  platform::Output* out_;
  uint64_t position_;
  size_t held_ = 0;
  uint8_t held_bytes_[kOutputPage];
};

}  // namespace kadex
