// What kadex needs of the operating system, and nothing more. One source per
// target implements it (platform-win32.cpp, platform-posix.cpp); the build
// picks one. These functions translate between the program's UTF-16 text and
// the system's calls; every decision stays with their callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The separator this system's paths are built with ('\\' or '/').
extern const char16_t kPathSeparator;
// Whether an argument starting with this character is an option. Windows
// takes '-' and '/'; POSIX only '-', since '/' starts an absolute path.
bool IsOptionLead(char16_t c);

// Sets the user's default locale, which the messages are written in (every
// category on Windows, the character type on POSIX); called first thing.
void UseUserLocale();
// Process set-up that must come before any library is loaded, including
// what the cleanup guard (below) needs.
void InitializeProcess();

// Writes one message to standard error at once, in the locale's encoding.
void WriteMessage(std::u16string_view text);

// The full path of the running executable; empty when it can't be had.
std::u16string ExecutablePath();

struct DirectoryEntry {
  std::u16string name;  // the entry's name, without the folder
  bool is_directory;
};
// The entries of `folder` whose names match "*.dll" (Windows, by the system's
// own rule) or end in ".so" (POSIX, case-sensitive), in the order
// the system's search gives them (Windows) or sorted by name (POSIX).
// False when the folder can't be listed or nothing matches.
bool ListLibraries(const std::u16string& folder, std::vector<DirectoryEntry>* entries);

// A loaded shared library; null means none.
using Library = void*;
Library LoadLibraryAt(const std::u16string& path);
// The address of the export of exactly this name, or null.
void* FindExport(Library library, const char* name);
void UnloadLibrary(Library library);

// Lower-cases UTF-16 text the same way on every target, whatever the
// user's locale: code point by code point, lone surrogates unchanged.
void LowerInPlace(std::u16string* text);

// True when both paths exist and name the same file (also through a hard
// link or another spelling).
bool IsSameFile(const std::u16string& a, const std::u16string& b);

// Output: a file created (or emptied) for writing bytes, or standard output
// switched to binary.
struct Output;
Output* CreateOutputFile(const std::u16string& path);
Output* StandardOutput();

// What stands at an output's name, looked at without following a symbolic
// link there except to tell where it leads.
struct OutputName {
  enum class Kind {
    kNothing,  // no entry, or a symbolic link that leads nowhere
    kFile,     // a plain file, under this name itself
    kLink,     // a symbolic link to a plain file
    kOther,    // a device, a FIFO, a folder, or a link to one of them
  } kind = Kind::kNothing;
  bool writable = false;  // kFile: this process may write the file itself
};
OutputName LookAtOutputName(const std::u16string& path);

// An unpublished output: a new plain file in the folder of `path` that
// nobody sees under that name while it is written. POSIX: an unnamed file
// (O_TMPFILE), or where the file system refuses one, a hidden file made
// with O_EXCL. Windows: a hidden file whose delete-on-close disposition is
// set. Whatever ends the process before PublishOutput, the system removes
// the unnamed file or the delete-pending one; only the POSIX hidden name
// needs the cleanup guard (and survives SIGKILL). Null when the folder
// takes no new file.
Output* CreateUnpublishedOutput(const std::u16string& path);
// Gives the finished file the name `path` in one step, replacing what
// stands there: a symbolic link is replaced, never followed; a plain file
// that is replaced hands its permission bits (and owner and group, where
// the process may set them) to the new one. Closes the file; on failure the
// file is discarded. Either way `out` is gone afterwards.
bool PublishOutput(Output* out, const std::u16string& path);
// Closes an unpublished output and removes it; `out` is gone afterwards.
void DiscardOutput(Output* out);
// The POSIX fallback of CreateUnpublishedOutput on its own, so that tests
// reach it on file systems that take unnamed files. Windows: the same as
// CreateUnpublishedOutput.
Output* CreateHiddenUnpublishedOutput(const std::u16string& path);

// Each returns false on failure. Write reports a short write as failure.
bool Write(Output* out, const void* bytes, size_t count);
// Writes `first` and then `second`: in one system call where the system can
// gather two pieces (POSIX writev), else one after the other (Windows).
bool WriteTwo(Output* out, const void* first, size_t first_count, const void* second, size_t second_count);
// The output's current position in bytes, where the next write goes
// unless the output appends.
bool Position(Output* out, uint64_t* position);
bool SeekTo(Output* out, uint64_t position);
// The size of a plain file output.
bool FileSize(const Output* out, uint64_t* size);
// Flushes and, for a file, closes it; `out` is gone afterwards either way.
bool Finish(Output* out);
// Whether the output is a plain file on disk (not a device, pipe or console).
bool IsRegularFile(const Output* out);
// Whether every write goes to the end of the file, wherever the position
// stands (a descriptor opened for appending).
bool IsAppending(const Output* out);
bool RemoveFile(const std::u16string& path);

// The cleanup guard: how the process ends while plugins may run, when the
// end is not the program's own choice. From ArmCleanup to DisarmCleanup:
// - a fault in plugin or program code (POSIX SIGSEGV, SIGBUS, SIGILL,
//   SIGFPE, SIGABRT; Windows an unhandled exception or abort()), or exit()
//   or quick_exit() called by a plugin, writes `fault_message` to a copy of
//   standard error taken when the guard is armed (a plugin that points
//   descriptor 2 elsewhere can't silence it), removes the unfinished output
//   and ends the process with status 2;
// - every other signal whose default action ends the process (POSIX
//   SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2,
//   SIGVTALRM, SIGPROF, SIGTRAP, SIGSYS, SIGPOLL, SIGSTKFLT, SIGPWR and the
//   real-time signals, each unless it was ignored already; Windows Ctrl+C,
//   Ctrl+Break, the console closing) removes the unfinished output and ends
//   the process as the signal would have.
// Everything the guard needs is made here, so arm it before the first call
// into any plugin. The guard acts only in a process that InitializeProcess
// prepared; elsewhere (a test program that runs conversions in process)
// arming does nothing.
void ArmCleanup(std::u16string_view fault_message);
// The output the guard is to remove: `unfinished`, open, and when
// `remove_path` is not empty the file of that name (an output written in
// place); an unpublished output is discarded. Null for none.
void GuardOutput(Output* unfinished, const std::u16string& remove_path);
// The output is finished (its final header written, the file closed or
// published): from now on the guard removes nothing.
void KeepOutput();
void DisarmCleanup();

// What stands at a path, read without changing it.
struct FileStart {
  bool regular = false;        // an existing plain file
  uint64_t size = 0;           // its size, when regular
  bool read = false;           // its first bytes could be read
  std::vector<uint8_t> bytes;  // the first of them, at most the count asked
};
// Opens nothing but a plain file: a FIFO or a device is not read.
FileStart ReadFileStart(const std::u16string& path, size_t count);

}  // namespace platform
