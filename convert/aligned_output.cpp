/*
 * Sends each block up to the last page boundary it reaches, behind the bytes held before it; the
 * caller ends with Flush, as destruction sends nothing.
 */
#include "convert/aligned_output.h"

#include <cstring>

namespace kadex {

size_t BytesToSendNow(uint64_t position, size_t held, size_t length) {
  const uint64_t waiting = position + held;
  // Rounds down to a page: 4044 out and 100 new end at 4144, boundary 4096, so 52 go.
  const uint64_t boundary = (waiting + length) & ~uint64_t{kOutputPage - 1};
  return boundary > waiting ? static_cast<size_t>(boundary - waiting) : length;
}

bool AlignedOutput::Append(const uint8_t* block, size_t length) {
  if (length == 0) return true;
  const size_t now = BytesToSendNow(position_, held_, length);
  if (!platform::WriteTwo(out_, held_bytes_, held_, block, now)) return false;
  // Needs the old held_, so it comes before the reset.
  position_ += held_ + now;
  // Fewer than a page: the rest lies past the last boundary reached.
  held_ = length - now;
  std::memcpy(held_bytes_, block + now, held_);
  return true;
}

bool AlignedOutput::Flush() {
  if (held_ == 0) return true;
  if (!platform::Write(out_, held_bytes_, held_)) return false;
  position_ += held_;
  held_ = 0;
  return true;
}

}  // namespace kadex
