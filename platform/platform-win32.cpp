// The system services on 32-bit Windows: the wide Win32 and CRT calls. The
// program's UTF-16 text is handed to them unit for unit.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <string>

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
  std::wstring wide = Wide(*text);
  CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  text->assign(wide.begin(), wide.end());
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

Output* StandardOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
  return UnbufferedOutput(stdout);
}

// The CRT has no gathering write for a buffered file.
bool WriteTwo(Output* out, const void* first, size_t first_count, const void* second, size_t second_count) {
  return Write(out, first, first_count) && Write(out, second, second_count);
}

bool IsRegularFile(const Output* out) {
  return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out->file)))) == FILE_TYPE_DISK;
}

bool RemoveFile(const std::u16string& path) { return _wremove(Wide(path).c_str()) == 0; }

// ---- the cleanup guard ----

namespace {

// Made before the guard is armed. The handlers call the system directly:
// the CRT's locks and heap may be held by the code that failed.
std::string fault_report;       // the fault message as stderr's bytes
HANDLE error_handle = INVALID_HANDLE_VALUE;
std::wstring unfinished_path;
// The CRT's own handle of the output; taken by whichever handler comes
// first (a console event arrives on a thread of its own).
HANDLE volatile unfinished_file = nullptr;
bool guard_armed = false;
LPTOP_LEVEL_EXCEPTION_FILTER saved_filter = nullptr;
void (*saved_abort_handler)(int) = SIG_DFL;

void RemoveUnfinishedOutput() {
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

void ArmCleanup(std::u16string_view fault_message, Output* unfinished, const std::u16string& path) {
  if (!process_prepared) return;
  fault_report = ConsoleBytes(fault_message);
  error_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
  unfinished_path = Wide(path);
  unfinished_file =
      unfinished != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(unfinished->file))) : nullptr;
  guard_armed = true;
  // Registered once, at the first conversion, after the plugin was loaded:
  // exit handlers run last registered first.
  static const bool exit_hook = atexit(OnExit) == 0;
  (void)exit_hook;
  saved_filter = SetUnhandledExceptionFilter(OnUnhandledException);
  saved_abort_handler = signal(SIGABRT, OnAbort);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void KeepOutput() { InterlockedExchangePointer(&unfinished_file, nullptr); }

void DisarmCleanup() {
  if (!guard_armed) return;
  guard_armed = false;
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  KeepOutput();
  signal(SIGABRT, saved_abort_handler);
  SetUnhandledExceptionFilter(saved_filter);
}

}  // namespace platform
