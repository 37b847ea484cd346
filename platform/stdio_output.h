// The output stream both targets share: a C stdio stream, unbuffered, so each
// write goes from the caller's memory to the system with no copy through a
// stdio buffer. The targets differ in how the file is opened and in
// WriteTwo, which POSIX hands to writev on the stream's descriptor.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace platform {

struct Output {
  std::FILE* file;
  // An unpublished output (CreateUnpublishedOutput).
  bool unpublished = false;
  // POSIX: the hidden name an unpublished output has while it is written,
  // empty for an unnamed file.
  std::string hidden_path;
};

// Takes over `file` (stdout included) and turns its buffering off.
Output* UnbufferedOutput(std::FILE* file);

}  // namespace platform
