// The system services on 32-bit Windows: the wide Win32 and CRT calls. The
// program's UTF-16 text is handed to them unit for unit.
#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <string>

#include <cstdint>

#include "platform/platform.h"
#include "platform/stdio_output.h"

namespace platform {

const char16_t kPathSeparator = u'\\';

bool IsOptionLead(char16_t c) { return c == u'-' || c == u'/'; }

namespace {
std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
std::u16string Text(const wchar_t* wide) {
  std::u16string out;
  while (*wide != 0) out.push_back(static_cast<char16_t>(*wide++));
  return out;
}
}  // namespace

void UseUserLocale() { setlocale(LC_ALL, ""); }

namespace {
bool process_prepared = false;
}  // namespace

void InitializeProcess() {
  // A plugin's dependencies are never looked for in the current folder, and
  // a damaged library or a missing dependency fails its load quietly
  // instead of opening a dialog box; so does a crash, which would hold a
  // batch script until someone clicks the box away.
  SetDllDirectoryW(L"");
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // After a stack overflow, the cleanup guard's exception filter runs on
  // what is left of the same stack: keep room for it.
  ULONG reserve = 32 * 1024;
  SetThreadStackGuarantee(&reserve);
  process_prepared = true;
}

namespace {

// stderr is a text-mode stream: the CRT converts to the locale's code page
// and writes "\n" as "\r\n". It ends a message at the first character the
// code page lacks, line end and all; such a character (a surrogate pair
// counts as one) becomes '?' first, as on POSIX.
std::wstring Showable(std::u16string_view message) {
  std::wstring wide;
  wide.reserve(message.size());
  char bytes[MB_LEN_MAX];
  for (size_t i = 0; i < message.size(); ++i) {
    const wchar_t unit = message[i];
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < message.size() && message[i + 1] >= 0xDC00 &&
                      message[i + 1] <= 0xDFFF;
    if (pair) {
      wide.push_back(L'?');
      ++i;
    } else {
      wide.push_back(wctomb(bytes, unit) == -1 ? L'?' : unit);
    }
  }
  return wide;
}

// The bytes the CRT would write for `message` on stderr.
std::string ConsoleBytes(std::u16string_view message) {
  std::string bytes;
  char one[MB_LEN_MAX];
  for (const wchar_t unit : Showable(message)) {
    if (unit == L'\n') bytes.push_back('\r');
    const int n = wctomb(one, unit);
    if (n > 0) bytes.append(one, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

void WriteMessage(std::u16string_view message) {
  // The CRT may buffer stderr when it is no console. Flushed at once, each
  // message is out when the call ends, even if the process ends next
  // without the CRT's help (the cleanup guard ends it that way).
  fputws(Showable(message).c_str(), stderr);
  fflush(stderr);
}

std::u16string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(GetModuleHandleW(nullptr), path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return std::u16string(path.begin(), path.end());
    }
    path.resize(path.size() * 2);
  }
}

bool ListLibraries(const std::u16string& folder, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(Wide(folder + u"\\*.dll").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    entries->push_back({Text(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

Library LoadLibraryAt(const std::u16string& path) { return LoadLibraryW(Wide(path).c_str()); }

void* FindExport(Library library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(Library library) { FreeLibrary(static_cast<HMODULE>(library)); }

void LowerInPlace(std::u16string* text) {
  // The invariant locale's lowercase from KERNEL32, unit for unit the
  // system's CharLowerBuffW, without the USER32 that would cost every start
  // (under Wine, nine more DLLs). The mapping keeps the length.
  if (text->empty()) return;
  std::wstring wide = Wide(*text);
  const int length = static_cast<int>(wide.size());
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, wide.data(), length, nullptr,
                    nullptr, 0) == length) {
    text->assign(wide.begin(), wide.end());
  }
}

namespace {
bool Identify(const std::u16string& path, BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(file, info) != 0;
  CloseHandle(file);
  return ok;
}
}  // namespace

bool IsSameFile(const std::u16string& a, const std::u16string& b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  return Identify(a, &first) && Identify(b, &second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

Output* CreateOutputFile(const std::u16string& path) {
  FILE* file = _wfopen(Wide(path).c_str(), L"wb");
  return file == nullptr ? nullptr : UnbufferedOutput(file);
}

OutputName LookAtOutputName(const std::u16string& path) {
  const std::wstring wide = Wide(path);
  OutputName name;
  // A file name longer than any folder holds (255 units) can't be made: as
  // on POSIX, where looking at it fails already, the create tells.
  const size_t slash = wide.find_last_of(L"\\/:");
  if (wide.size() - (slash == std::wstring::npos ? 0 : slash + 1) > 255) {
    name.kind = OutputName::Kind::kOther;
    return name;
  }
  // Opened for nothing: a device or a pipe is not acted on.
  const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return name;
    // Something stands there that can't even be looked at: as today, the
    // create tells.
    name.kind = OutputName::Kind::kOther;
    return name;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    name.kind = OutputName::Kind::kOther;
  } else {
    const DWORD link_attributes = GetFileAttributesW(wide.c_str());
    name.kind = link_attributes != INVALID_FILE_ATTRIBUTES && (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                    ? OutputName::Kind::kLink
                    : OutputName::Kind::kFile;
  }
  CloseHandle(file);
  if (name.kind == OutputName::Kind::kFile) {
    // Whether the file itself may be written: opened for writing, not
    // emptied.
    const HANDLE probe = CreateFileW(wide.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that another process holds without sharing its writes (a
    // run that has just published it and not yet closed it) is still one
    // this process may write.
    name.writable = probe != INVALID_HANDLE_VALUE || GetLastError() == ERROR_SHARING_VIOLATION;
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  }
  return name;
}

namespace {

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::wstring HiddenName(const std::wstring& folder) {
  static unsigned counter = 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t mix = (uint64_t{GetCurrentProcessId()} << 32) ^ static_cast<uint64_t>(now.QuadPart) ^
                 (uint64_t{++counter} * 0x9E3779B97F4A7C15ull);
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = folder + L"\\.kadex-";
  for (int i = 0; i < 16; ++i, mix >>= 4) name.push_back(kDigits[mix & 15]);
  return name + L".tmp";
}

bool SetDeleteOnClose(HANDLE file, bool on) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

HANDLE HandleOf(const Output* out) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out->file))); }

}  // namespace

Output* CreateUnpublishedOutput(const std::u16string& path) {
  const std::wstring folder = FolderOf(Wide(path));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring hidden = HiddenName(folder);
    const HANDLE file = CreateFileW(hidden.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return nullptr;
    }
    // From here on the system removes the file when its last handle goes,
    // however the process ends, unless the publish clears the mark first.
    if (!SetDeleteOnClose(file, true)) {
      CloseHandle(file);
      DeleteFileW(hidden.c_str());
      return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (stream == nullptr) {
      if (fd >= 0) {
        _close(fd);
      } else {
        CloseHandle(file);
      }
      return nullptr;
    }
    Output* out = UnbufferedOutput(stream);
    out->unpublished = true;
    return out;
  }
  return nullptr;
}

Output* CreateHiddenUnpublishedOutput(const std::u16string& path) { return CreateUnpublishedOutput(path); }

namespace {
void ForgetUnpublished();
}  // namespace

void DiscardOutput(Output* out) {
  ForgetUnpublished();
  fclose(out->file);
  delete out;
}

bool PublishOutput(Output* out, const std::u16string& path) {
  const HANDLE file = HandleOf(out);
  bool ok = fflush(out->file) == 0;
  std::wstring full(MAX_PATH, L'\0');
  if (ok) {
    const std::wstring wide = Wide(path);
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
      full.resize(n);
      n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    ok = n != 0 && n < full.size();
    full.resize(ok ? n : 0);
  }
  if (ok) {
    // The mark goes only for the rename; a rename that fails sets it again.
    std::string bytes(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t), '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    full.copy(rename->FileName, full.size());
    // A file that another process holds open at that moment (another run
    // looking at it before its own publish, a reader) can't be replaced;
    // such a hold is short, so the rename is tried again for a while.
    ok = SetDeleteOnClose(file, false);
    for (int attempt = 0; ok; ++attempt) {
      if (SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(bytes.size())) != 0) break;
      const DWORD error = GetLastError();
      if (attempt == 200 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) ok = false;
      else Sleep(5);
    }
    if (!ok) SetDeleteOnClose(file, true);
  }
  ForgetUnpublished();
  if (fclose(out->file) != 0) ok = false;
  delete out;
  return ok;
}

Output* StandardOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
  return UnbufferedOutput(stdout);
}

// The CRT has no gathering write for a buffered file.
bool WriteTwo(Output* out, const void* first, size_t first_count, const void* second, size_t second_count) {
  return Write(out, first, first_count) && Write(out, second, second_count);
}

bool IsRegularFile(const Output* out) { return GetFileType(HandleOf(out)) == FILE_TYPE_DISK; }

bool Position(Output* out, uint64_t* position) {
  const __int64 at = _lseeki64(_fileno(out->file), 0, SEEK_CUR);
  if (at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

bool SeekTo(Output* out, uint64_t position) {
  return position <= static_cast<uint64_t>(INT64_MAX) &&
         _fseeki64(out->file, static_cast<__int64>(position), SEEK_SET) == 0;
}

bool FileSize(const Output* out, uint64_t* size) {
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(HandleOf(out), &bytes)) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

// A handle opened for appending only may add data but not write it in
// place: the system puts every write at the end.
bool IsAppending(const Output* out) {
  PUBLIC_OBJECT_BASIC_INFORMATION info;
  ULONG length = 0;
  if (!NT_SUCCESS(NtQueryObject(HandleOf(out), ObjectBasicInformation, &info, sizeof info, &length))) return false;
  return (info.GrantedAccess & FILE_APPEND_DATA) != 0 && (info.GrantedAccess & FILE_WRITE_DATA) == 0;
}

bool RemoveFile(const std::u16string& path) { return _wremove(Wide(path).c_str()) == 0; }

// ---- the cleanup guard ----

namespace {

// Made before the guard is armed. The handlers call the system directly:
// the CRT's locks and heap may be held by the code that failed.
std::string fault_report;       // the fault message as stderr's bytes
// Standard error as it was when the guard was first armed, a handle of its
// own, so that a plugin that redirects standard error can't silence it.
HANDLE error_handle = INVALID_HANDLE_VALUE;
std::wstring unfinished_path;
// The CRT's own handle of an output written in place; taken by whichever
// handler comes first (a console event arrives on a thread of its own). An
// unpublished output needs nothing: the system deletes it with the
// process's handles.
HANDLE volatile unfinished_file = nullptr;
// An unpublished output's handle. The system deletes the marked file when
// the process's handles go, but Wine's server does so only a moment after
// the process has ended, when its caller may already look: the guard
// closes it itself first.
HANDLE volatile unpublished_file = nullptr;
bool guard_armed = false;
LPTOP_LEVEL_EXCEPTION_FILTER saved_filter = nullptr;
void (*saved_abort_handler)(int) = SIG_DFL;

void ForgetUnpublished() { InterlockedExchangePointer(&unpublished_file, nullptr); }

void RemoveUnfinishedOutput() {
  const HANDLE unpublished = InterlockedExchangePointer(&unpublished_file, nullptr);
  if (unpublished != nullptr) CloseHandle(unpublished);
  const HANDLE file = InterlockedExchangePointer(&unfinished_file, nullptr);
  if (file == nullptr) return;
  // Windows deletes no file that is still open.
  CloseHandle(file);
  DeleteFileW(unfinished_path.c_str());
}

void EndWithFault() {
  DWORD written;
  WriteFile(error_handle, fault_report.data(), static_cast<DWORD>(fault_report.size()), &written, nullptr);
  RemoveUnfinishedOutput();
  TerminateProcess(GetCurrentProcess(), 2);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS*) {
  EndWithFault();
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() raises SIGABRT in the CRT, which plugins share with the program.
void OnAbort(int) { EndWithFault(); }

// exit() from a plugin runs the exit handlers: the run did not end well.
// (ExitProcess and TerminateProcess run none; an unpublished output then
// goes with the process's handles.)
void OnExit() {
  if (guard_armed) EndWithFault();
}

// Ctrl+C, Ctrl+Break, the console closing: the process ends with the
// status the system's own handler gives it.
BOOL WINAPI OnConsoleEvent(DWORD) {
  RemoveUnfinishedOutput();
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void ArmCleanup(std::u16string_view fault_message) {
  if (!process_prepared) return;
  fault_report = ConsoleBytes(fault_message);
  if (error_handle == INVALID_HANDLE_VALUE) {
    const HANDLE standard_error = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
    HANDLE copy = INVALID_HANDLE_VALUE;
    error_handle = DuplicateHandle(GetCurrentProcess(), standard_error, GetCurrentProcess(), &copy, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS)
                       ? copy
                       : standard_error;
  }
  unfinished_file = nullptr;
  // Exit handlers run last registered first: registered at each arming,
  // this one comes before whatever a plugin loaded in between registered.
  // The first to run ends the process.
  atexit(OnExit);
  if (!guard_armed) {
    saved_filter = SetUnhandledExceptionFilter(OnUnhandledException);
    saved_abort_handler = signal(SIGABRT, OnAbort);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }
  guard_armed = true;
}

void GuardOutput(Output* unfinished, const std::u16string& remove_path) {
  unfinished_path = Wide(remove_path);
  const HANDLE handle =
      unfinished != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(unfinished->file))) : nullptr;
  unfinished_file = !remove_path.empty() ? handle : nullptr;
  unpublished_file = remove_path.empty() && unfinished != nullptr && unfinished->unpublished ? handle : nullptr;
}

void KeepOutput() {
  InterlockedExchangePointer(&unfinished_file, nullptr);
  ForgetUnpublished();
}

void DisarmCleanup() {
  if (!guard_armed) return;
  guard_armed = false;
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  KeepOutput();
  signal(SIGABRT, saved_abort_handler);
  SetUnhandledExceptionFilter(saved_filter);
}

FileStart ReadFileStart(const std::u16string& path, size_t count) {
  FileStart start;
  const std::wstring wide = Wide(path);
  // The attributes first: opening a pipe or a device to look at it would
  // already act on it.
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &attributes) ||
      (attributes.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return start;
  }
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A plain file that can't be opened for reading is still one.
    start.regular = true;
    start.size = (uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
    return start;
  }
  LARGE_INTEGER size;
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
    start.regular = true;
    start.size = static_cast<uint64_t>(size.QuadPart);
    start.bytes.resize(count);
    size_t got = 0;
    DWORD n = 0;
    while (got < count && ReadFile(file, start.bytes.data() + got, static_cast<DWORD>(count - got), &n, nullptr) &&
           n != 0) {
      got += n;
    }
    start.read = got == count || got == start.size;
    start.bytes.resize(got);
  }
  CloseHandle(file);
  return start;
}

}  // namespace platform
