// The system services on Linux and other POSIX systems. Paths are UTF-8 on
// the system side, whatever the locale.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iterator>

#include <limits>

#include "platform/platform.h"
#include "platform/stdio_output.h"
#include "text/utf.h"

namespace platform {

const char16_t kPathSeparator = u'/';

bool IsOptionLead(char16_t c) { return c == u'-'; }

namespace {

std::string Native(const std::u16string& path) { return text::Utf16ToUtf8(path); }

// Whether stderr text goes out as UTF-8: in a UTF-8 locale, and in the plain
// C/POSIX locale, which can't show Japanese at all.
bool MessagesInUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

bool utf8_messages = true;
bool process_prepared = false;

void WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // stderr closed or full: nothing else to tell it
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

}  // namespace

void UseUserLocale() {
  setlocale(LC_ALL, "");
  utf8_messages = MessagesInUtf8();
}

void InitializeProcess() {
  // A standard descriptor left closed would be the next one a file gets:
  // the output file would take in the messages (descriptor 2) or whatever
  // reaches standard output. Each closed one gets /dev/null, open for
  // reading only, so that writes there still fail as they did.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  // A reader that goes away makes the next write fail, which the run
  // reports, rather than ending the process without a word.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file size limit (ulimit -f): it fails with
  // EFBIG, and the run reports it and removes its output.
  ::signal(SIGXFSZ, SIG_IGN);
  // The cleanup guard's fault handler runs on a stack of its own, so that a
  // plugin that overflows the program's stack is caught as well.
  static char fault_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = fault_stack;
  stack.ss_size = sizeof fault_stack;
  process_prepared = ::sigaltstack(&stack, nullptr) == 0;
}

namespace {

// A message as the bytes that go to standard error.
void Encode(std::u16string_view message, std::string* out) {
  std::string& bytes = *out;
  if (utf8_messages) {
    bytes = text::Utf16ToUtf8(message);
  } else {
    bytes.clear();
    char one[MB_LEN_MAX];
    size_t i = 0;
    while (i < message.size()) {
      std::mbstate_t state{};
      const size_t n = std::wcrtomb(one, static_cast<wchar_t>(text::NextCodePoint(message, &i)), &state);
      if (n == static_cast<size_t>(-1)) {
        bytes.push_back('?');
      } else {
        bytes.append(one, n);
      }
    }
  }
}

}  // namespace

void WriteMessage(std::u16string_view message) {
  // One buffer for the program's life: progress is written once per block.
  static std::string bytes;
  Encode(message, &bytes);
  WriteAll(STDERR_FILENO, bytes.data(), bytes.size());
}

std::u16string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  std::u16string out;
  if (!text::Utf8ToUtf16(path, &out)) return {};
  return out;
}

bool ListLibraries(const std::u16string& folder, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  const std::string native_folder = Native(folder);
  DIR* dir = ::opendir(native_folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".so") names.emplace_back(name);
  }
  ::closedir(dir);
  // Sorted by bytes, so the same folder always gives the same choice.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    DirectoryEntry entry;
    // A name that is not UTF-8 can't be told as text; it is not offered.
    if (!text::Utf8ToUtf16(name, &entry.name)) continue;
    struct stat info;
    entry.is_directory = ::stat((native_folder + '/' + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    entries->push_back(std::move(entry));
  }
  return !entries->empty();
}

namespace {

// dlopen maps the file and trusts it: a library cut short faults (SIGBUS)
// on the first touch of a page past its end, and a FIFO blocks the open for
// ever. Only a regular file of this process's ELF class whose loadable
// segments all lie within it goes to dlopen; everything else fails there
// anyway.
bool CanBeMapped(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  ElfW(Ehdr) header;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
            std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
            header.e_phentsize == sizeof(ElfW(Phdr));
  const uint64_t size = ok ? static_cast<uint64_t>(info.st_size) : 0;
  for (unsigned i = 0; ok && i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    const uint64_t at = header.e_phoff + uint64_t{i} * sizeof segment;
    ok = at + sizeof segment <= size &&
         ::pread(fd, &segment, sizeof segment, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof segment) &&
         (segment.p_type != PT_LOAD ||
          (segment.p_offset <= size && segment.p_filesz <= size - segment.p_offset));
  }
  ::close(fd);
  return ok;
}

}  // namespace

Library LoadLibraryAt(const std::u16string& path) {
  const std::string native = Native(path);
  return CanBeMapped(native) ? ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
}

void* FindExport(Library library, const char* name) { return ::dlsym(library, name); }

void UnloadLibrary(Library library) { ::dlclose(library); }

void LowerInPlace(std::u16string* text) {
  // The same mapping whatever the user's locale, code point by code point
  // (a surrogate pair as one, a lone surrogate left as it is), as the
  // system's own lowering does on Windows.
  static const locale_t c_utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u16string lowered;
  lowered.reserve(text->size());
  size_t i = 0;
  while (i < text->size()) {
    const size_t start = i;
    const char32_t cp = text::NextCodePoint(*text, &i);
    char32_t lower = cp;
    if (cp < 0xD800 || cp > 0xDFFF) {
      lower = c_utf8 ? ::towlower_l(cp, c_utf8) : (cp < 0x80 ? std::towlower(cp) : cp);
    }
    // A mapping across the plane boundary would change the text's length.
    if ((lower > 0xFFFF) != (cp > 0xFFFF) || (lower >= 0xD800 && lower <= 0xDFFF)) lower = cp;
    if (lower == cp) {
      lowered.append(*text, start, i - start);
    } else if (lower > 0xFFFF) {
      lowered.push_back(static_cast<char16_t>(0xD800 + ((lower - 0x10000) >> 10)));
      lowered.push_back(static_cast<char16_t>(0xDC00 + ((lower - 0x10000) & 0x3FF)));
    } else {
      lowered.push_back(static_cast<char16_t>(lower));
    }
  }
  *text = std::move(lowered);
}

bool IsSameFile(const std::u16string& a, const std::u16string& b) {
  struct stat first, second;
  return ::stat(Native(a).c_str(), &first) == 0 && ::stat(Native(b).c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Output* CreateOutputFile(const std::u16string& path) {
  FILE* file = std::fopen(Native(path).c_str(), "wb");
  return file == nullptr ? nullptr : UnbufferedOutput(file);
}

Output* StandardOutput() { return UnbufferedOutput(stdout); }

// The stream is unbuffered, so writing to its descriptor directly keeps the
// order of everything written.
bool WriteTwo(Output* out, const void* first, size_t first_count, const void* second, size_t second_count) {
  iovec pieces[2] = {{const_cast<void*>(first), first_count}, {const_cast<void*>(second), second_count}};
  iovec* next = pieces;
  int left = 2;
  const int fd = ::fileno(out->file);
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    const ssize_t written = ::writev(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // A short write: go on from the first byte not written.
    size_t done = static_cast<size_t>(written);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool IsRegularFile(const Output* out) {
  struct stat info;
  return ::fstat(::fileno(out->file), &info) == 0 && S_ISREG(info.st_mode);
}

bool Position(Output* out, uint64_t* position) {
  const off_t at = ::lseek(::fileno(out->file), 0, SEEK_CUR);
  if (at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

bool SeekTo(Output* out, uint64_t position) {
  return position <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
         ::fseeko(out->file, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool FileSize(const Output* out, uint64_t* size) {
  struct stat info;
  if (::fstat(::fileno(out->file), &info) != 0) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool IsAppending(const Output* out) {
  const int flags = ::fcntl(::fileno(out->file), F_GETFL);
  return flags != -1 && (flags & O_APPEND) != 0;
}

bool RemoveFile(const std::u16string& path) { return std::remove(Native(path).c_str()) == 0; }

// ---- the cleanup guard ----

namespace {

// Made before the guard is armed and only read after, by handlers that
// do nothing but async-signal-safe calls.
std::string fault_report;     // the fault message as stderr's bytes
std::string unfinished_path;  // the output to remove
volatile sig_atomic_t guard_armed = 0;
volatile sig_atomic_t output_unfinished = 0;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};
struct sigaction saved_fault_actions[std::size(kFaultSignals)];
struct sigaction saved_interrupt_actions[std::size(kInterruptSignals)];

void RemoveUnfinishedOutput() {
  if (output_unfinished) ::unlink(unfinished_path.c_str());
}

[[noreturn]] void EndWithFault() {
  WriteAll(STDERR_FILENO, fault_report.data(), fault_report.size());
  RemoveUnfinishedOutput();
  ::_exit(2);
}

void OnFault(int) { EndWithFault(); }

void OnInterrupt(int signal_number) {
  RemoveUnfinishedOutput();
  // The caller learns of the interrupt as it would have without kadex's
  // handler: the process ends by the same signal, at its default action.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

// exit() from a plugin runs the exit handlers: the run did not end well.
void OnExit() {
  if (guard_armed) EndWithFault();
}

}  // namespace

void ArmCleanup(std::u16string_view fault_message, Output* unfinished, const std::u16string& path) {
  if (!process_prepared) return;
  Encode(fault_message, &fault_report);
  unfinished_path = unfinished != nullptr ? Native(path) : std::string();
  output_unfinished = unfinished != nullptr;
  guard_armed = 1;
  // Registered once, at the first conversion, after the plugin was loaded:
  // exit handlers run last registered first, so this one comes before
  // whatever the plugin registered when it was loaded.
  static const bool exit_hook = std::atexit(OnExit) == 0;
  (void)exit_hook;

  struct sigaction action{};
  ::sigfillset(&action.sa_mask);  // one handler at a time, never interrupted
  action.sa_flags = SA_ONSTACK;
  action.sa_handler = OnFault;
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    ::sigaction(kFaultSignals[i], &action, &saved_fault_actions[i]);
  }
  action.sa_handler = OnInterrupt;
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    ::sigaction(kInterruptSignals[i], nullptr, &saved_interrupt_actions[i]);
    // An interrupt that the caller ignores (nohup, a background job of a
    // script) stays ignored.
    const struct sigaction& saved = saved_interrupt_actions[i];
    if ((saved.sa_flags & SA_SIGINFO) == 0 && saved.sa_handler == SIG_IGN) continue;
    ::sigaction(kInterruptSignals[i], &action, nullptr);
  }
}

void KeepOutput() { output_unfinished = 0; }

void DisarmCleanup() {
  if (!guard_armed) return;
  guard_armed = 0;
  output_unfinished = 0;
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    ::sigaction(kFaultSignals[i], &saved_fault_actions[i], nullptr);
  }
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    ::sigaction(kInterruptSignals[i], &saved_interrupt_actions[i], nullptr);
  }
}

FileStart ReadFileStart(const std::u16string& path, size_t count) {
  FileStart start;
  const std::string native = Native(path);
  struct stat info;
  if (::stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return start;
  start.regular = true;
  start.size = static_cast<uint64_t>(info.st_size);
  // Non-blocking, should the path have become a FIFO since the stat.
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return start;
  start.bytes.resize(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, start.bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  start.read = got == count || got == start.size;
  start.bytes.resize(got);
  ::close(fd);
  return start;
}

}  // namespace platform
