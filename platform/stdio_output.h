// The output stream both targets share: a C stdio stream, unbuffered, so each
// block goes from the plugin's memory to the system in one write with no copy
// through a stdio buffer. The targets differ only in how the file is opened.
#pragma once

#include <cstdio>

#include "platform/platform.h"

namespace platform {

struct Output {
  std::FILE* file;
};

// Takes over `file` (stdout included) and turns its buffering off.
Output* UnbufferedOutput(std::FILE* file);

}  // namespace platform
