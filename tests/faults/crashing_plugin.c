/* A plugin for "*.crash" that ends the process from inside one of its calls,
 * the way a faulty decoder does, or waits there until the test lets it go
 * on.
 *
 * The input file holds one line, "WHEN WHAT":
 *   WHEN  open | decode N (the Nth Decode, counted from 1) | close
 *   WHAT  null-write   a write through a null pointer
 *         abort        abort()
 *         recursion    recursion without end, until the stack runs out
 *         divide       an integer division by zero
 *         illegal      an instruction the processor refuses
 *         bus-error    a read of a mapped page past the end of the input
 *                      (POSIX)
 *         exit         exit(0)
 *         _exit        _exit(0), which runs no exit handler
 *         quick-exit   quick_exit(0) (POSIX)
 *         exit-process ExitProcess(0) (Windows)
 *         terminate    TerminateProcess(itself, 0) (Windows)
 *         quiet-crash  points standard error at the null device, as a
 *                      library that silences itself does, then writes
 *                      through a null pointer
 *         wait         writes "waiting\n" to standard output (which
 *                      kadex leaves alone when it writes a file), then
 *                      reads standard input to its end and goes on as if
 *                      nothing had happened
 * A file "crashing.exit" beside the library holding "entry" or
 * "extensions" makes ZorvikModules or GetExtensions call exit(0).
 * An empty input converts cleanly. The stream: 2 channels, 16 bits,
 * 44100 Hz, a 64 KiB host buffer, five full blocks, block i filled with
 * byte i.
 *
 * Each call is logged (fixture_support.h) as "open", "decode N" and
 * "close"; on Windows, Open also logs the process's error mode as
 * "error-mode 0xHEX".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "fixture_support.h"
#include "kadex_plugin.h"

#ifdef _WIN32
#define TEXT16(s) L##s
#else
#define TEXT16(s) u##s
#endif

enum { kBlockBytes = 65536, kBlocks = 5 };

static char when[16];
static int when_decode;
static char what[16];
static char* input_path;
static int decode_calls;

static int* volatile nowhere;
static volatile int zero;
static volatile int seven = 7;

/* Each frame keeps a small array alive across the next call, so the
 * compiler can neither drop the recursion nor turn it into a loop. The
 * frames are small: under Wine a frame that jumps deep into the stack's
 * guard page leaves no room for the exception, and Wine ends the process
 * itself. */
static int Recurse(volatile unsigned char* previous, int depth) {
  volatile unsigned char frame[32];
  frame[0] = (unsigned char)(previous[0] + 1);
  if (depth < 0) return frame[0];
  return Recurse(frame, depth + 1) + frame[1];
}

static void WaitOnStandardInput(void) {
  static const char kWaiting[] = "waiting\n";
  char bytes[64];
#ifdef _WIN32
  DWORD n;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kWaiting, sizeof kWaiting - 1, &n, NULL);
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), bytes, sizeof bytes, &n, NULL) && n > 0) {
  }
#else
  if (write(STDOUT_FILENO, kWaiting, sizeof kWaiting - 1) < 0) return;
  while (read(STDIN_FILENO, bytes, sizeof bytes) > 0) {
  }
#endif
}

static void BusError(void) {
#ifndef _WIN32
  /* The input is a few bytes long: its second page has nothing behind it. */
  long page = sysconf(_SC_PAGESIZE);
  int fd = open(input_path, O_RDONLY);
  volatile const char* map = (volatile const char*)mmap(NULL, (size_t)page * 2, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map != (volatile const char*)MAP_FAILED) (void)map[page];
#endif
}

static void Misbehave(const char* now, int call) {
  static volatile unsigned char start[1];
  if (strcmp(when, now) != 0 || (call != 0 && call != when_decode)) return;
  if (strcmp(what, "null-write") == 0) {
    *nowhere = 1;
  } else if (strcmp(what, "abort") == 0) {
    abort();
  } else if (strcmp(what, "recursion") == 0) {
    Recurse(start, 0);
  } else if (strcmp(what, "divide") == 0) {
    zero = seven / zero;
  } else if (strcmp(what, "illegal") == 0) {
    __builtin_trap();
  } else if (strcmp(what, "bus-error") == 0) {
    BusError();
  } else if (strcmp(what, "exit") == 0) {
    exit(0);
  } else if (strcmp(what, "_exit") == 0) {
    _exit(0);
#ifdef _WIN32
  } else if (strcmp(what, "exit-process") == 0) {
    ExitProcess(0);
  } else if (strcmp(what, "terminate") == 0) {
    TerminateProcess(GetCurrentProcess(), 0);
  } else if (strcmp(what, "quiet-crash") == 0) {
    int null_fd = _open("NUL", _O_WRONLY);
    if (null_fd >= 0) _dup2(null_fd, 2);
    SetStdHandle(STD_ERROR_HANDLE, (HANDLE)_get_osfhandle(2));
    *nowhere = 1;
#else
  } else if (strcmp(what, "quick-exit") == 0) {
    quick_exit(0);
  } else if (strcmp(what, "quiet-crash") == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    *nowhere = 1;
#endif
  } else if (strcmp(what, "wait") == 0) {
    WaitOnStandardInput();
  }
}

static const KadexChar* KADEX_CALL GetSummary(void) { return TEXT16("crashing plugin"); }
/* Whether crashing.exit beside the library names `call`. */
static int ExitsIn(const char* call) {
  const char* folder = FixtureLibraryFolder();
  size_t size = 0;
  char* path = (char*)malloc(strlen(folder) + 16);
  char* text;
  int named;
  if (path == NULL) return 0;
  sprintf(path, "%scrashing.exit", folder);
  text = FixtureReadFileUtf8Path(path, &size);
  free(path);
  named = text != NULL && strncmp(text, call, strlen(call)) == 0;
  free(text);
  return named;
}

static const KadexChar* KADEX_CALL GetExtensions(void) {
  if (ExitsIn("extensions")) exit(0);
  return TEXT16("*.crash");
}

static int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  size_t size = 0;
  char* script = FixtureReadFileKadexPath(path, &size);
  FixtureLog("open");
#ifdef _WIN32
  {
    char line[32];
    snprintf(line, sizeof line, "error-mode 0x%x", (unsigned)GetErrorMode());
    FixtureLog(line);
  }
#endif
  if (script == NULL) return 0;
  when[0] = what[0] = 0;
  when_decode = 0;
  if (sscanf(script, "%15s", when) == 1) {
    const char* rest = script + strspn(script, " \t");
    rest += strcspn(rest, " \t");
    if (strcmp(when, "decode") == 0) sscanf(rest, "%d %15s", &when_decode, what);
    else sscanf(rest, "%15s", what);
  }
  free(script);
  free(input_path);
  input_path = FixtureKadexToUtf8(path);
  decode_calls = 0;
  Misbehave("open", 0);
  info->Channels = 2;
  info->Bits = 16;
  info->SampleRate = 44100;
  info->BufferBytes = kBlockBytes;
  return 1;
}

static uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  char line[32];
  (void)info;
  ++decode_calls;
  snprintf(line, sizeof line, "decode %d", decode_calls);
  FixtureLog(line);
  Misbehave("decode", decode_calls);
  memset(buffer, decode_calls, kBlockBytes);
  if (decode_calls == kBlocks) *end = 1;
  return kBlockBytes;
}

static int32_t KADEX_CALL Close(StreamInfo* info) {
  (void)info;
  FixtureLog("close");
  Misbehave("close", 0);
  free(input_path);
  input_path = NULL;
  return 1;
}

KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  if (ExitsIn("entry")) exit(0);
  module->GetSummary = GetSummary;
  module->GetExtensions = GetExtensions;
  module->Open = Open;
  module->Decode = Decode;
  module->Close = Close;
  return 1;
}
