#include "platform/stdio_output.h"

namespace platform {

Output* UnbufferedOutput(std::FILE* file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
  return new Output{file, false, {}};
}

bool Write(Output* out, const void* bytes, size_t count) { return std::fwrite(bytes, 1, count, out->file) == count; }

bool Finish(Output* out) {
  // Standard output stays open; a file is closed, which flushes it.
  const bool ok = out->file == stdout ? std::fflush(stdout) == 0 : std::fclose(out->file) == 0;
  delete out;
  return ok;
}

}  // namespace platform
