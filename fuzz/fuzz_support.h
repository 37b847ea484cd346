// What the fuzz targets share: a way to report a broken invariant that
// survives the program's own messages being silenced, and a guard that
// silences them (every conversion prints to standard error, once per block).
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Standard error as it was before anything silenced it. Sanitizer reports
// go there too, so a crash inside a silenced call is still told.
inline int& ReportFd() {
  static int fd = -1;
  return fd;
}

inline void KeepReportChannel() {
  if (ReportFd() >= 0) return;
  ReportFd() = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 100);
  if (ReportFd() >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(ReportFd())));
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::string text = std::string(file) + ":" + std::to_string(line) + ": invariant broken: " + what;
  if (!detail.empty()) text += "\n  " + detail;
  text += "\n";
  const int fd = ReportFd() >= 0 ? ReportFd() : STDERR_FILENO;
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing else to tell it with; the abort still marks the input.
  }
  __sanitizer_print_stack_trace();
  std::abort();  // libFuzzer keeps the input that got here
}

// Points standard error (or another descriptor) at /dev/null for the
// guard's lifetime.
class Silence {
 public:
  explicit Silence(int fd = STDERR_FILENO) : fd_(fd) {
    saved_ = ::dup(fd_);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, fd_);
      ::close(null_fd);
    }
  }
  ~Silence() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
    }
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int fd_;
  int saved_ = -1;
};

// Units of UTF-16 text shown as hex, for failure details.
template <typename String>
std::string Hex(const String& s) {
  std::string out;
  char unit[8];
  for (auto c : s) {
    const unsigned value = sizeof c == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned>(c) & 0xFFFFu;
    std::snprintf(unit, sizeof unit, sizeof c == 1 ? "%02x " : "%04x ", value);
    out += unit;
  }
  return out;
}

}  // namespace fuzz

#define FUZZ_CHECK(condition, detail)                                        \
  do {                                                                       \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
