// kadex-plugin-check: loads one decoder plugin and drives it through a whole
// conversion of one input, the way kadex does, checking every rule of the
// plugin interface on the way. Each breach is printed in plain words on
// standard output.
//
//   kadex-plugin-check [--float] [--wav OUT] PLUGIN INPUT
//
// Exit status: 0 no breach; 1 one or more breaches; 2 bad usage, or the
// plugin file can't be loaded at all; 3 no breach, but Open refused INPUT
// (right for an input that is not the plugin's format); 4 no breach, but
// the plugin reported a fault in mid-stream (right for a damaged input).
//
// The checker needs the plugin header and, for the WAV copy, the header code
// kadex itself writes with (convert/wav_header.h and .cpp, which the kit
// holds beside this file), and nothing else of kadex, so a plugin author can
// build it beside their own plugin, in this folder:
//
//   c++ -std=c++17 -I. -ISDK/include/kadex plugin_check.cpp convert/wav_header.cpp -ldl
//   i686-w64-mingw32-g++ -std=c++17 -municode -static -I. -ISDK/include/kadex plugin_check.cpp convert/wav_header.cpp
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KADEX_CHECK_SANITIZED 1
#endif

#include "convert/wav_header.h"
#include "kadex_plugin.h"

namespace {

using String16 = std::basic_string<KadexChar>;

// How far a stream may run before the checker calls it endless.
constexpr uint64_t kMaxCalls = 10000000;
constexpr uint64_t kMaxBytes = uint64_t{1} << 32;
// Guard bytes after the host buffer, to catch writes past its end.
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kGuardByte = 0xC5;
// Longest string the checker reads from the plugin before giving up on
// finding its terminator.
constexpr size_t kMaxStringUnits = 65536;

// ---- Text -------------------------------------------------------------

std::string ToUtf8(const KadexChar* in, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = static_cast<uint16_t>(in[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(in[i + 1]) - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string ToUtf8(const String16& s) { return ToUtf8(s.data(), s.size()); }

#ifndef _WIN32
// Strict UTF-8 to UTF-16; false for anything malformed.
bool FromUtf8(const std::string& in, String16* out) {
  out->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    if (len > 1) {
      c &= 0x3F >> (len - 1);
      for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return false;
        c = (c << 6) | (s[i + k] & 0x3F);
      }
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    if (c >= 0x10000) {
      out->push_back(static_cast<KadexChar>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<KadexChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<KadexChar>(c));
    }
    i += len;
  }
  return true;
}
#endif

// ---- The report ---------------------------------------------------------

// The checker's own output. It goes to a copy of standard output taken
// before the plugin is loaded, so that whatever the plugin itself writes to
// standard output can be caught and reported apart.
FILE* g_report = stdout;
int g_breaches = 0;

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), g_report);
  std::fputc('\n', g_report);
  std::fflush(g_report);
}

void Breach(const std::string& line) {
  ++g_breaches;
  Say("BREACH: " + line);
}

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Num(int32_t v) { return std::to_string(v); }
std::string Num(uint32_t v) { return std::to_string(v); }

// Reads a plugin string with a bound on its length; false when no
// terminator turns up within the bound.
bool ReadPluginString(const KadexChar* s, String16* out) {
  out->clear();
  for (size_t i = 0; i < kMaxStringUnits; ++i) {
    if (s[i] == 0) return true;
    out->push_back(s[i]);
  }
  return false;
}

// ---- Capture of the plugin's own standard output and error --------------

// Both standard streams point at temporary files while the plugin is
// loaded, so anything it prints is caught and reported as a breach.
#ifdef _WIN32
// msvcrt's tmpfile() picks a name, then opens it: two checkers running at
// once can pick the same one, and the second then fails. GetTempFileNameW
// with no number of its own creates the file under a name no one else has.
// The file goes away when it is closed.
FILE* CaptureFile() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"kpc", 0, name) == 0) return nullptr;
  const HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, "w+b");
  if (file == nullptr) _close(fd);
  return file;
}
#else
FILE* CaptureFile() { return std::tmpfile(); }
#endif

class StdCapture {
 public:
  bool Start() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      const int fd = i + 1;
      files_[i] = CaptureFile();
      if (files_[i] == nullptr) return false;
#ifdef _WIN32
      saved_[i] = _dup(fd);
      if (saved_[i] < 0 || _dup2(_fileno(files_[i]), fd) != 0) return false;
      SetStdHandle(i == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                   reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
#else
      saved_[i] = dup(fd);
      if (saved_[i] < 0 || dup2(fileno(files_[i]), fd) < 0) return false;
#endif
    }
    return true;
  }

  // Restores both streams; returns what the plugin wrote to each.
  void Stop(std::string* out, std::string* err) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string* texts[2] = {out, err};
    for (int i = 0; i < 2; ++i) {
      const int fd = i + 1;
      if (saved_[i] >= 0) {
#ifdef _WIN32
        _dup2(saved_[i], fd);
        SetStdHandle(i == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                     reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
        _close(saved_[i]);
#else
        dup2(saved_[i], fd);
        close(saved_[i]);
#endif
        saved_[i] = -1;
      }
      texts[i]->clear();
      if (files_[i] != nullptr) {
        std::rewind(files_[i]);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, files_[i])) > 0) texts[i]->append(chunk, n);
        std::fclose(files_[i]);
        files_[i] = nullptr;
      }
    }
  }

  // A stream of its own onto the real standard output, for the report.
  static FILE* OpenReportStream() {
#ifdef _WIN32
    const int fd = _dup(1);
    if (fd < 0) return nullptr;
    _setmode(fd, _O_BINARY);
    return _fdopen(fd, "wb");
#else
    const int fd = dup(1);
    return fd < 0 ? nullptr : fdopen(fd, "w");
#endif
  }

 private:
  FILE* files_[2] = {nullptr, nullptr};
  int saved_[2] = {-1, -1};
};

// ---- Loading --------------------------------------------------------------

struct Library {
  void* handle = nullptr;
  std::string error;
};

#ifdef _WIN32
Library Load(const String16& path) {
  Library lib;
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
  const wchar_t* use = (n > 0 && n < 32768) ? full : path.c_str();
  lib.handle = reinterpret_cast<void*>(LoadLibraryW(use));
  if (lib.handle == nullptr) lib.error = "LoadLibraryW failed with error " + Num(static_cast<uint32_t>(GetLastError()));
  return lib;
}
void* Symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void Unload(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
Library Load(const std::string& path) {
  Library lib;
  // A bare name would send dlopen through the library search path.
  const std::string use = path.find('/') == std::string::npos ? "./" + path : path;
  int flags = RTLD_NOW | RTLD_LOCAL;
#ifdef KADEX_CHECK_SANITIZED
  // Keeps the plugin mapped after dlclose, so that a leak report at exit
  // can still name the plugin's (and its libraries') functions.
  flags |= RTLD_NODELETE;
#endif
  lib.handle = dlopen(use.c_str(), flags);
  if (lib.handle == nullptr) {
    const char* why = dlerror();
    lib.error = why != nullptr ? why : "dlopen failed";
  }
  return lib;
}
void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
void Unload(void* handle) { dlclose(handle); }
#endif

// ---- The run ----------------------------------------------------------------

struct Options {
  bool want_float = false;
  bool write_wav = false;
#ifdef _WIN32
  String16 plugin, input, wav;
#else
  std::string plugin, input, wav;
#endif
};

const char* const kSlotNames[5] = {"GetSummary", "GetExtensions", "Open", "Decode", "Close"};

// Counts a breach that may recur on every block, reporting the first one.
struct Recurring {
  uint64_t count = 0;
  void Hit(const std::string& first) {
    if (count++ == 0) Breach(first);
  }
  void Summarise(const std::string& what) {
    if (count > 1) Say("  (" + what + ": " + Num(count) + " blocks in all)");
  }
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

int CheckStream(const DecoderModule& module, const Options& opt, const String16& input16,
                const std::string& input_name) {
  StreamInfo info;
  std::memset(&info, 0, sizeof info);
  info.Bits = opt.want_float ? -32 : 0;

  if (module.Open(input16.c_str(), &info) == 0) {
    Say("Open returned 0: the plugin refused " + Quote(input_name) + ".");
    return 3;
  }

  const StreamInfo opened = info;
  Say("Stream: " + Num(opened.Channels) + (opened.Channels == 1 ? " channel" : " channels") + ", Bits " + Num(opened.Bits) + ", " +
      Num(opened.SampleRate) + " Hz, " +
      (opened.BufferBytes != 0 ? "host buffer of " + Num(opened.BufferBytes) + " bytes"
                               : std::string("plugin blocks")));
  if (opened.Channels < 1) Breach("Open set Channels to " + Num(opened.Channels) + "; a stream needs at least 1.");
  if (opened.SampleRate < 1)
    Breach("Open set SampleRate to " + Num(opened.SampleRate) + "; a stream needs a positive rate.");
  const bool bits_ok = opened.Bits == 8 || opened.Bits == 16 || opened.Bits == 24 || opened.Bits == 32 ||
                       opened.Bits == -32;
  if (!bits_ok)
    Breach("Open set Bits to " + Num(opened.Bits) +
           "; samples are 8, 16, 24 or 32-bit integers, or -32 for 32-bit float.");
  if (opt.want_float && opened.Bits != -32)
    Say("Note: float samples were asked for; the plugin answered with Bits " + Num(opened.Bits) + ".");
  if (!opt.want_float && opened.Bits == -32)
    Say("Note: integer samples were asked for; the plugin answered with float samples.");

  const KadexChar* summary = module.GetSummary();
  if (summary == nullptr) {
    Breach("GetSummary returned a null string.");
  } else {
    String16 text;
    if (!ReadPluginString(summary, &text))
      Breach("GetSummary's string has no terminator within " + Num(uint64_t{kMaxStringUnits}) + " units.");
    else
      Say("Summary: " + ToUtf8(text));
  }

  // The host buffer, with guard bytes behind it.
  std::vector<unsigned char> host;
  if (opened.BufferBytes != 0) {
    try {
      host.assign(static_cast<size_t>(opened.BufferBytes) + kGuardBytes, kGuardByte);
    } catch (...) {
      Breach("BufferBytes is " + Num(opened.BufferBytes) + ", a host buffer too large to allocate.");
      module.Close(&info);
      return 1;
    }
  }

  const uint64_t frame_bytes =
      bits_ok && opened.Channels > 0 ? static_cast<uint64_t>(opened.Channels) * (std::abs(opened.Bits) / 8) : 0;
  std::vector<unsigned char> data;  // for --wav
  int32_t end = 0;
  uint64_t calls = 0, total = 0;
  void* buffer_arg = opened.BufferBytes != 0 ? host.data() : nullptr;
  bool buffer_changed = false, bits_changed = false, endless = false, fault = false;
  Recurring over_write, partial_frame, out_of_range;
  uint64_t out_of_range_values = 0;

  while (end == 0) {
    if (calls >= kMaxCalls || total >= kMaxBytes) {
      endless = true;
      break;
    }
    ++calls;
    const uint32_t returned = module.Decode(buffer_arg, &info, &end);
    const std::string call = "Decode call " + Num(calls);

    if (info.BufferBytes != opened.BufferBytes && !buffer_changed) {
      buffer_changed = true;
      Breach(call + " changed BufferBytes from " + Num(opened.BufferBytes) + " to " + Num(info.BufferBytes) +
             "; it must stay as Open set it until Close.");
    }
    if (info.Bits != opened.Bits && !bits_changed) {
      bits_changed = true;
      Breach(call + " changed Bits from " + Num(opened.Bits) + " to " + Num(info.Bits) +
             "; it must stay as Open set it.");
    }

    const unsigned char* block = nullptr;
    uint64_t length = 0;
    if (opened.BufferBytes != 0) {
      length = returned;
      // A count past the buffer is how a plugin reports a fault.
      if (returned > opened.BufferBytes) {
        fault = true;
        Say(call + " reported a fault in mid-stream: it returned " + Num(returned) +
            ", more than the host buffer's " + Num(opened.BufferBytes) + " bytes.");
        length = 0;
      }
      for (size_t i = 0; i < kGuardBytes; ++i) {
        if (host[opened.BufferBytes + i] != kGuardByte) {
          over_write.Hit(call + " wrote past the end of the " + Num(opened.BufferBytes) + "-byte host buffer.");
          std::memset(host.data() + opened.BufferBytes, kGuardByte, kGuardBytes);
          break;
        }
      }
      block = host.data();
    } else {
      length = info.DataBytes;
      block = static_cast<const unsigned char*>(info.DataPointer);
      if (block == nullptr && length != 0) {
        fault = true;
        Say(call + " reported a fault in mid-stream: DataPointer null, DataBytes " + Num(info.DataBytes) + ".");
        length = 0;
      }
      buffer_arg = info.DataPointer;
    }

    if (frame_bytes != 0 && length % frame_bytes != 0)
      partial_frame.Hit(call + " delivered " + Num(length) + " bytes, not a whole number of " +
                        Num(frame_bytes) + "-byte frames.");

    if (opened.Bits == -32) {
      uint64_t bad = 0;
      float first_bad = 0;
      for (uint64_t i = 0; i + 4 <= length; i += 4) {
        float v;
        std::memcpy(&v, block + i, 4);
        if (!(v >= -1.0f && v <= 1.0f)) {
          if (bad++ == 0) first_bad = v;
        }
      }
      if (bad != 0) {
        out_of_range_values += bad;
        char value[64];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(first_bad));
        out_of_range.Hit(call + " delivered float samples outside -1.0 to 1.0 (the first is " + value + ").");
      }
    }

    if (opt.write_wav && length != 0) data.insert(data.end(), block, block + length);
    total += length;
    // kadex calls Decode no more after a fault, and closes the stream.
    if (fault) break;
  }

  over_write.Summarise("writes past the host buffer");
  partial_frame.Summarise("partial frames");
  if (out_of_range.count > 1 || out_of_range_values > 1)
    Say("  (" + Num(out_of_range_values) + " float samples out of range in " + Num(out_of_range.count) +
        " blocks)");
  if (endless)
    Breach("The end flag was still 0 after " + Num(calls) + " Decode calls and " + Num(total) +
           " bytes; a stream must end.");

  const StreamInfo before_close = info;
  module.Close(&info);
  if (info.BufferBytes != before_close.BufferBytes)
    Breach("Close changed BufferBytes from " + Num(before_close.BufferBytes) + " to " + Num(info.BufferBytes) +
           "; the host reads it after Close to free its buffer.");

  Say("Decoded " + Num(total) + " bytes" + (frame_bytes != 0 ? " (" + Num(total / frame_bytes) + " frames)" : "") +
      " in " + Num(calls) + " Decode calls; Close called once.");
  if (fault) Say("kadex would report the plugin's fault, remove its output and exit 2.");

  if (opt.write_wav) {
#ifdef _WIN32
    FILE* out = _wfopen(opt.wav.c_str(), L"wb");
#else
    FILE* out = std::fopen(opt.wav.c_str(), "wb");
#endif
    // The header kadex writes, with the final sizes.
    kadex::WavHeader header = kadex::MakeWavHeader(opened.Channels, opened.Bits, opened.SampleRate);
    kadex::SetWavSizes(&header, data.size());
    const bool ok = out != nullptr && std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                    (data.empty() || std::fwrite(data.data(), 1, data.size(), out) == data.size());
    if (out != nullptr && std::fclose(out) != 0) Say("Could not write the WAV copy.");
    else if (!ok) Say("Could not write the WAV copy.");
  }
  return fault ? 4 : 0;
}

// Lower-cased extension of a path, with its dot (ASCII letters only; it
// serves a note, not a rule).
String16 LoweredExtension(const String16& path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  const size_t dot = path.rfind('.');
  if (dot == String16::npos || dot < start) return String16();
  String16 ext = path.substr(dot);
  for (KadexChar& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<KadexChar>(c - 'A' + 'a');
  return ext;
}

void PrintUsage() {
  std::fputs(
      "usage: kadex-plugin-check [--float] [--wav OUT] PLUGIN INPUT\n"
      "  Loads the decoder plugin PLUGIN, converts INPUT through it as kadex would,\n"
      "  and reports every breach of the plugin interface.\n"
      "  --float     ask the plugin for 32-bit float samples\n"
      "  --wav OUT   also write what the plugin delivered to the WAV file OUT\n"
      "exit status: 0 no breach, 1 breaches, 2 usage or load error,\n"
      "             3 no breach but the plugin refused INPUT,\n"
      "             4 no breach but the plugin reported a fault in mid-stream\n",
      stderr);
}

template <typename Str>
bool Equals(const Str& a, const char* ascii) {
  const size_t n = std::strlen(ascii);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != static_cast<typename Str::value_type>(ascii[i])) return false;
  return true;
}

template <typename Str>
bool ParseArgs(const std::vector<Str>& args, Options* opt) {
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const Str& a = args[i];
    if (Equals(a, "--float")) {
      opt->want_float = true;
    } else if (Equals(a, "--wav")) {
      if (i + 1 >= args.size()) return false;
      opt->write_wav = true;
      opt->wav = args[++i];
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return false;
    } else if (positional == 0) {
      opt->plugin = a;
      ++positional;
    } else if (positional == 1) {
      opt->input = a;
      ++positional;
    } else {
      return false;
    }
  }
  return positional == 2;
}

int Run(const Options& opt) {
#ifdef _WIN32
  const String16& input16 = opt.input;
  const std::string plugin_name = ToUtf8(opt.plugin);
  const std::string input_name = ToUtf8(opt.input);
#else
  String16 input16;
  if (!FromUtf8(opt.input, &input16)) {
    std::fputs("kadex-plugin-check: INPUT is not a UTF-8 path, so it can't be passed as UTF-16.\n", stderr);
    return 2;
  }
  const std::string& plugin_name = opt.plugin;
  const std::string& input_name = opt.input;
#endif

  FILE* report = StdCapture::OpenReportStream();
  if (report == nullptr) {
    std::fputs("kadex-plugin-check: can't duplicate standard output.\n", stderr);
    return 2;
  }
  g_report = report;
#ifdef KADEX_CHECK_SANITIZED
  // The sanitizer reports to the real standard error, not into the capture
  // of what the plugin prints.
  static int report_fd = dup(2);
  if (report_fd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report_fd)));
#endif
  StdCapture capture;
  if (!capture.Start()) {
    std::string out, err;
    capture.Stop(&out, &err);
    std::fputs("kadex-plugin-check: can't redirect the standard streams.\n", stderr);
    return 2;
  }

  int status = 0;
  Library lib = Load(opt.plugin);
  if (lib.handle == nullptr) {
    std::string out, err;
    capture.Stop(&out, &err);
    std::fprintf(stderr, "kadex-plugin-check: can't load %s: %s\n", plugin_name.c_str(), lib.error.c_str());
    std::fclose(report);
    return 2;
  }
  Say("Plugin: " + plugin_name);

  void* entry = Symbol(lib.handle, KADEX_ENTRY_POINT_NAME);
  if (entry == nullptr) {
    std::string hint;
    for (const char* decorated : {"ZorvikModules@4", "_ZorvikModules@4"}) {
      if (hint.empty() && Symbol(lib.handle, decorated) != nullptr)
        hint = std::string(" It exports \"") + decorated +
               "\" instead, the decorated stdcall name: link with -Wl,--kill-at or a .def file.";
    }
    if (hint.empty() && Symbol(lib.handle, "_Z13ZorvikModulesP13DecoderModule") != nullptr)
      hint = " It exports a C++-mangled name instead: declare the function extern \"C\".";
    Breach("The plugin does not export \"ZorvikModules\" under that plain name." + hint);
  } else {
    DecoderModule module;
    // The host hands over a record that is not initialised; a recognisable
    // pattern shows which slots the entry point left alone.
    std::memset(&module, 0xA5, sizeof module);
    DecoderModule untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    const auto zorvik = reinterpret_cast<ZorvikModulesFunction>(entry);
    if (zorvik(&module) == 0) {
      Breach("ZorvikModules returned 0, so kadex would pass the plugin over.");
    } else {
      void* slots[5];
      void* blank[5];
      std::memcpy(slots, &module, sizeof slots);
      std::memcpy(blank, &untouched, sizeof blank);
      bool complete = true;
      for (int i = 0; i < 5; ++i) {
        if (slots[i] == nullptr) {
          Breach(std::string("ZorvikModules left the ") + kSlotNames[i] + " slot null.");
          complete = false;
        } else if (std::memcmp(&slots[i], &blank[i], sizeof slots[i]) == 0) {
          Breach(std::string("ZorvikModules did not fill in the ") + kSlotNames[i] + " slot.");
          complete = false;
        }
      }
      if (complete) {
        const KadexChar* extensions = module.GetExtensions();
        if (extensions == nullptr) {
          Breach("GetExtensions returned a null string.");
        } else {
          String16 list;
          if (!ReadPluginString(extensions, &list)) {
            Breach("GetExtensions' string has no terminator within " + Num(uint64_t{kMaxStringUnits}) +
                   " units.");
          } else {
            Say("Extensions: " + ToUtf8(list));
            if (list.find('.') == String16::npos)
              Breach("The extension list holds no dot, so kadex will never choose the plugin for a file.");
            String16 lowered = list;
            for (KadexChar& c : lowered)
              if (c >= 'A' && c <= 'Z') c = static_cast<KadexChar>(c - 'A' + 'a');
            const String16 ext = LoweredExtension(input16);
            if (ext.empty() || lowered.find(ext) == String16::npos)
              Say("Note: kadex would not choose this plugin for " + Quote(input_name) +
                  " by its extension.");
          }
        }
        status = CheckStream(module, opt, input16, input_name);
      }
    }
  }

  Unload(lib.handle);
  std::string out, err;
  capture.Stop(&out, &err);
  const std::string* texts[2] = {&out, &err};
  const char* names[2] = {"standard output", "standard error"};
  for (int i = 0; i < 2; ++i) {
    if (texts[i]->empty()) continue;
    std::string first = texts[i]->substr(0, texts[i]->find('\n'));
    if (first.size() > 120) first = first.substr(0, 120) + "...";
    Breach("The plugin wrote " + Num(uint64_t{texts[i]->size()}) + " bytes to " + names[i] + ", beginning " +
           Quote(first) + "; kadex keeps standard output for the WAV stream and standard error for its own "
           "messages.");
  }

  if (g_breaches == 0)
    Say(status == 3   ? "No breach found; the input was refused."
        : status == 4 ? "No breach found; the plugin reported a fault."
                      : "No breach found.");
  else
    Say(Num(g_breaches) + (g_breaches == 1 ? " breach found." : " breaches found."));
  std::fclose(report);
  if (g_breaches != 0) return 1;
  return status;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // No error dialogs when a plugin's dependencies are missing.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  std::vector<String16> args(argv + 1, argv + argc);
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  Options opt;
  if (!ParseArgs(args, &opt)) {
    PrintUsage();
    return 2;
  }
  return Run(opt);
}
