// The system services on 32-bit Windows: the wide Win32 and CRT calls. The
// program's UTF-16 text is handed to them unit for unit.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>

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

void InitializeProcess() {
  // A plugin's dependencies are never looked for in the current folder, and
  // a damaged library or a missing dependency fails its load quietly
  // instead of opening a dialog box.
  SetDllDirectoryW(L"");
  SetErrorMode(SEM_FAILCRITICALERRORS);
}

void WriteMessage(std::u16string_view message) {
  // stderr is a text-mode stream: the CRT converts to the locale's code page
  // and writes "\n" as "\r\n". It ends a message at the first character the
  // code page lacks, line end and all; such a character (a surrogate pair
  // counts as one) becomes '?' first, as on POSIX.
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
  // The CRT may buffer stderr when it is no console. Flushed at once, each
  // message is out when the call ends, even if the process ends next
  // without the CRT's help.
  fputws(wide.c_str(), stderr);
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

}  // namespace platform
