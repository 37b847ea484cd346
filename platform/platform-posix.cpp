// The system services on Linux and other POSIX systems. Paths are UTF-8 on
// the system side, whatever the locale.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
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
#include <utility>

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

// Only the character type follows the user here: it is the one category
// this program's output depends on (the messages' multibyte encoding). The
// others, each one more locale file to open at every start, would only
// change how the plugins' libraries format and parse numbers and dates,
// which is safest left at "C".
void UseUserLocale() {
  setlocale(LC_CTYPE, "");
  utf8_messages = MessagesInUtf8();
}

namespace {
void RegisterExitGuard();
}  // namespace

void InitializeProcess() {
  // A standard descriptor left closed would be the next one a file gets:
  // the output file would take in the messages (descriptor 2) or whatever
  // reaches standard output. Each closed one gets /dev/null, open for
  // reading only, so that writes there still fail as they did.
  // One poll looks at all three: a closed descriptor answers POLLNVAL.
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  const bool polled = ::poll(standard, 3, 0) >= 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const bool closed = polled ? (standard[fd].revents & POLLNVAL) != 0
                               : ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed) continue;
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
  // exit() or quick_exit() in a plugin during the folder walk: see OnExit.
  RegisterExitGuard();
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
  // The name and what the folder itself says of the entry's type: a plain
  // file or a folder needs no stat; a link (or a file system that doesn't
  // say) is looked up.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".so") names.emplace_back(name, entry->d_type);
  }
  ::closedir(dir);
  // Sorted by bytes, so the same folder always gives the same choice.
  std::sort(names.begin(), names.end());
  for (const auto& [name, type] : names) {
    DirectoryEntry entry;
    // A name that is not UTF-8 can't be told as text; it is not offered.
    if (!text::Utf8ToUtf16(name, &entry.name)) continue;
    if (type == DT_DIR || type == DT_REG) {
      entry.is_directory = type == DT_DIR;
    } else {
      struct stat info;
      entry.is_directory = ::stat((native_folder + '/' + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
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
// The header and the program headers come in one read: a library's
// program headers follow its header, well inside the first page. A table
// that lies further in gets a second read.
bool CanBeMapped(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  alignas(ElfW(Ehdr)) unsigned char start[4096];
  const ssize_t got = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::pread(fd, start, sizeof start, 0) : -1;
  ElfW(Ehdr) header;
  bool ok = got >= static_cast<ssize_t>(sizeof header);
  if (ok) std::memcpy(&header, start, sizeof header);
  ok = ok && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
       header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
       header.e_phentsize == sizeof(ElfW(Phdr));
  const uint64_t size = ok ? static_cast<uint64_t>(info.st_size) : 0;
  const uint64_t table_bytes = ok ? uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)) : 0;
  ok = ok && header.e_phoff <= size && table_bytes <= size - header.e_phoff;
  std::vector<unsigned char> later;
  const unsigned char* table = start + (ok ? header.e_phoff : 0);
  if (ok && header.e_phoff + table_bytes > static_cast<uint64_t>(got)) {
    later.resize(table_bytes);
    ok = ::pread(fd, later.data(), later.size(), static_cast<off_t>(header.e_phoff)) ==
         static_cast<ssize_t>(later.size());
    table = later.data();
  }
  ::close(fd);
  for (unsigned i = 0; ok && i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, table + uint64_t{i} * sizeof segment, sizeof segment);
    ok = segment.p_type != PT_LOAD || (segment.p_offset <= size && segment.p_filesz <= size - segment.p_offset);
  }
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
  // Made at the first letter past ASCII, whose lowering is fixed: loading
  // it costs more than the walk's lowering of plain extension lists.
  static locale_t c_utf8 = static_cast<locale_t>(0);
  static bool c_utf8_tried = false;
  std::u16string lowered;
  lowered.reserve(text->size());
  size_t i = 0;
  while (i < text->size()) {
    const size_t start = i;
    const char32_t cp = text::NextCodePoint(*text, &i);
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= u'A' && cp <= u'Z') lower = cp + (u'a' - u'A');
    } else if (cp < 0xD800 || cp > 0xDFFF) {
      if (!c_utf8_tried) {
        c_utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        c_utf8_tried = true;
      }
      lower = c_utf8 ? ::towlower_l(cp, c_utf8) : cp;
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
  // The second first: where it is an output yet to be made, nothing more
  // needs looking at.
  struct stat first, second;
  return ::stat(Native(b).c_str(), &second) == 0 && ::stat(Native(a).c_str(), &first) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Output* CreateOutputFile(const std::u16string& path) {
  FILE* file = std::fopen(Native(path).c_str(), "wb");
  return file == nullptr ? nullptr : UnbufferedOutput(file);
}

OutputName LookAtOutputName(const std::u16string& path) {
  const std::string native = Native(path);
  OutputName name;
  struct stat info;
  if (::lstat(native.c_str(), &info) != 0) {
    // A name that can't even be looked at (too long, a path through a
    // file) is left to the create, which tells.
    if (errno != ENOENT) name.kind = OutputName::Kind::kOther;
    return name;
  }
  if (S_ISREG(info.st_mode)) {
    name.kind = OutputName::Kind::kFile;
    name.writable = ::faccessat(AT_FDCWD, native.c_str(), W_OK, AT_EACCESS) == 0;
  } else if (!S_ISLNK(info.st_mode)) {
    name.kind = OutputName::Kind::kOther;
  } else if (::stat(native.c_str(), &info) != 0) {
    // A link that leads nowhere (or through a loop): nothing to write through.
    name.kind = errno == ENOENT ? OutputName::Kind::kNothing : OutputName::Kind::kOther;
  } else {
    name.kind = S_ISREG(info.st_mode) ? OutputName::Kind::kLink : OutputName::Kind::kOther;
  }
  return name;
}

namespace {

// The folder of a path and the name in it, as the system resolves them.
std::string FolderOf(const std::string& native) {
  const size_t slash = native.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : native.substr(0, slash);
}

// A name for a hidden file in `folder` that no other run picks: random
// bytes, short enough for any file name limit.
std::string HiddenName(const std::string& folder) {
  uint8_t bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    const uint64_t mix = (uint64_t{static_cast<uint32_t>(::getpid())} << 32) ^ ++counter ^
                         reinterpret_cast<uintptr_t>(&counter);
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string name = folder + "/.kadex-";
  for (const uint8_t b : bytes) {
    name.push_back(kDigits[b >> 4]);
    name.push_back(kDigits[b & 15]);
  }
  return name + ".tmp";
}

// Signals held back while a file goes from one name to another, so that
// the guard never runs between two steps of the publish.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

Output* Unpublished(int fd, std::string hidden_path) {
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    if (!hidden_path.empty()) ::unlink(hidden_path.c_str());
    return nullptr;
  }
  Output* out = UnbufferedOutput(file);
  out->unpublished = true;
  out->hidden_path = std::move(hidden_path);
  return out;
}

// The permission bits, owner and group of the plain file at `native`, if
// one stands there, onto the new file. An owner the process may not give
// away stays the process's own (and the group, if that too is refused).
void TakeOverAttributes(int fd, const std::string& native) {
  struct stat old;
  if (::lstat(native.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
  struct stat now;
  if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // After the owner: a change of owner clears the set-user-ID bits.
  (void)::fchmod(fd, old.st_mode & 07777);
}

}  // namespace

Output* CreateHiddenUnpublishedOutput(const std::u16string& path) {
  const std::string folder = FolderOf(Native(path));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string hidden = HiddenName(folder);
    // The mode a plain create gives, the umask applied.
    const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Unpublished(fd, std::move(hidden));
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

Output* CreateUnpublishedOutput(const std::u16string& path) {
  const int fd = ::open(FolderOf(Native(path)).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return Unpublished(fd, std::string());
  // A file system without unnamed files (EOPNOTSUPP; EISDIR from a kernel
  // that doesn't know the flag): a hidden name instead.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
  return CreateHiddenUnpublishedOutput(path);
}

void DiscardOutput(Output* out) {
  std::fclose(out->file);
  if (!out->hidden_path.empty()) ::unlink(out->hidden_path.c_str());
  delete out;
}

bool PublishOutput(Output* out, const std::u16string& path) {
  const std::string native = Native(path);
  const int fd = ::fileno(out->file);
  bool ok = std::fflush(out->file) == 0;
  if (ok) TakeOverAttributes(fd, native);
  {
    const SignalsHeld held;
    if (ok && out->hidden_path.empty()) {
      // An unnamed file gets a name by a link; where the name is free, the
      // link is the whole publish. Otherwise it takes a hidden name first
      // and then the output's by a rename, which replaces in one step.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      const auto link_as = [&](const std::string& name) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
               (errno != EEXIST && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0);
      };
      if (link_as(native)) {
        out->hidden_path.clear();
        ok = true;
      } else if (errno != EEXIST) {
        ok = false;
      } else {
        ok = false;
        for (int attempt = 0; attempt < 16 && !ok; ++attempt) {
          std::string hidden = HiddenName(FolderOf(native));
          if (link_as(hidden)) {
            out->hidden_path = std::move(hidden);
            ok = true;
          } else if (errno != EEXIST) {
            break;
          }
        }
        if (ok) ok = ::rename(out->hidden_path.c_str(), native.c_str()) == 0;
        if (ok) out->hidden_path.clear();
      }
    } else if (ok) {
      ok = ::rename(out->hidden_path.c_str(), native.c_str()) == 0;
      if (ok) out->hidden_path.clear();
    }
  }
  if (std::fclose(out->file) != 0) ok = false;
  if (!out->hidden_path.empty()) ::unlink(out->hidden_path.c_str());
  delete out;
  return ok;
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
std::string unfinished_path;  // the file to remove: written in place, or a hidden unpublished one
int report_fd = -1;           // standard error as it was when the guard was armed
volatile sig_atomic_t guard_armed = 0;
volatile sig_atomic_t output_unfinished = 0;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Every other signal whose default action ends the process. SIGPIPE and
// SIGXFSZ are ignored from the start (a failed write reports them), so
// they stay as they are; the real-time signals are added when armed.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGXCPU,   SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGVTALRM, SIGPROF, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ,
#ifdef SIGPOLL
                                  SIGPOLL,
#endif
#ifdef SIGSTKFLT
                                  SIGSTKFLT,
#endif
#ifdef SIGPWR
                                  SIGPWR,
#endif
};
constexpr int kMostSignals = 128;
struct sigaction saved_actions[kMostSignals];
bool action_saved[kMostSignals];

void RemoveUnfinishedOutput() {
  if (output_unfinished) ::unlink(unfinished_path.c_str());
}

[[noreturn]] void EndWithFault() {
  WriteAll(report_fd >= 0 ? report_fd : STDERR_FILENO, fault_report.data(), fault_report.size());
  RemoveUnfinishedOutput();
  ::_exit(2);
}

// A signal that comes after DisarmCleanup takes the course it would have
// taken without the guard: its action from before the guard is put back
// and the signal raised again. That is what restoring every action at the
// disarming would give, without a call per signal then.
void AsBefore(int signal_number) {
  ::sigaction(signal_number, &saved_actions[signal_number], nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

void OnFault(int signal_number) {
  if (guard_armed) EndWithFault();
  AsBefore(signal_number);
}

void OnEndingSignal(int signal_number) {
  if (!guard_armed) {
    AsBefore(signal_number);
    return;
  }
  RemoveUnfinishedOutput();
  // The caller learns of the signal as it would have without kadex's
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

// exit() or quick_exit() from a plugin runs these handlers: the run did
// not end well. (_exit() runs nothing; an unpublished output then simply
// never gets its name.)
void OnExit() {
  if (guard_armed) EndWithFault();
}

// The handler goes in and the action it replaces comes back in one call;
// the caller holds every signal back meanwhile (see ArmCleanup).
void Catch(int signal_number, void (*handler)(int), bool unless_ignored) {
  if (signal_number <= 0 || signal_number >= kMostSignals || action_saved[signal_number]) return;
  struct sigaction action{};
  ::sigfillset(&action.sa_mask);  // one handler at a time, never interrupted
  action.sa_flags = SA_ONSTACK;
  action.sa_handler = handler;
  struct sigaction saved;
  if (::sigaction(signal_number, &action, &saved) != 0) return;
  // A signal that the caller ignores (nohup, a background job of a script)
  // stays ignored: its action goes back, and one that came meanwhile, still
  // held back, is dropped with it.
  if (unless_ignored && (saved.sa_flags & SA_SIGINFO) == 0 && saved.sa_handler == SIG_IGN) {
    ::sigaction(signal_number, &saved, nullptr);
    return;
  }
  saved_actions[signal_number] = saved;
  action_saved[signal_number] = true;
}

}  // namespace

namespace {
void RegisterExitGuard() {
  std::atexit(OnExit);
  std::at_quick_exit(OnExit);
}
}  // namespace

void ArmCleanup(std::u16string_view fault_message) {
  if (!process_prepared) return;
  Encode(fault_message, &fault_report);
  if (report_fd < 0) report_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  unfinished_path.clear();
  output_unfinished = 0;
  guard_armed = 1;
  // Exit handlers run last registered first. This one is registered at
  // start (InitializeProcess) and again at each arming, so that it comes
  // before whatever a plugin loaded in between registered. The first to
  // run ends the process; the others never run.
  RegisterExitGuard();

  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &before);
  for (const int signal_number : kFaultSignals) Catch(signal_number, OnFault, false);
  for (const int signal_number : kEndingSignals) Catch(signal_number, OnEndingSignal, true);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    Catch(signal_number, OnEndingSignal, true);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void GuardOutput(Output* unfinished, const std::u16string& remove_path) {
  output_unfinished = 0;
  if (unfinished == nullptr) return;
  if (!remove_path.empty()) {
    unfinished_path = Native(remove_path);
  } else if (!unfinished->hidden_path.empty()) {
    unfinished_path = unfinished->hidden_path;
  } else {
    return;  // an unnamed file: the system removes it with the process
  }
  output_unfinished = 1;
}

void KeepOutput() { output_unfinished = 0; }

// The handlers stay in place, disarmed: each then lets its signal take the
// course it had before the guard (AsBefore), and a later arming finds them
// there.
void DisarmCleanup() {
  guard_armed = 0;
  output_unfinished = 0;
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
