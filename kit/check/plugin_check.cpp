// kadex-plugin-check: loads one decoder plugin and drives it through a whole
// conversion of one input, the way kadex does, checking every rule of the
// plugin interface on the way. Each breach is printed in plain words on
// standard output, ending with the tag (R1, R2, ...) under which
// kadex_plugin.h states the rule broken.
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

// The rules of the plugin interface, by the tags kadex_plugin.h gives them
// where it states each one.
namespace rule {
constexpr char kExport[] = "R1";          // the plain export
constexpr char kFunctionTable[] = "R2";   // every slot filled, a nonzero result
constexpr char kStrings[] = "R3";         // non-null, terminated strings
constexpr char kExtensionList[] = "R4";   // a dot in the extension list
constexpr char kChannelsAndRate[] = "R5"; // at least one channel, a positive rate
constexpr char kDepths[] = "R6";          // 8, 16, 24, 32 or -32 bits
constexpr char kBitsFixed[] = "R7";       // Bits as Open set it until Close
constexpr char kBufferFixed[] = "R8";     // BufferBytes as Open set it until Close
constexpr char kHostBuffer[] = "R9";      // a buffer to allocate, and no write past it
constexpr char kWholeFrames[] = "R10";    // blocks of whole frames
constexpr char kFloatRange[] = "R11";     // floats within -1.0 to 1.0
constexpr char kStreamEnds[] = "R12";     // the end flag, some time
constexpr char kQuiet[] = "R13";          // nothing printed
}  // namespace rule

// A breach of the rule tagged `rule`, which the line names for the author
// to look up in the header.
void Breach(const char* rule, const std::string& line) {
  ++g_breaches;
  Say("BREACH: " + line + " (Rule " + rule + " in kadex_plugin.h)");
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
  const char* rule;
  uint64_t count = 0;
  explicit Recurring(const char* r) : rule(r) {}
  void Hit(const std::string& first) {
    if (count++ == 0) Breach(rule, first);
  }
  void Summarise(const std::string& what) {
    if (count > 1) Say("  (" + what + ": " + Num(count) + " blocks in all)");
  }
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Rule R3: a string from GetSummary or GetExtensions is not null and ends
// within kMaxStringUnits. False, with the breach told, when it breaks it.
bool ReadReturnedString(const std::string& function, const KadexChar* s, String16* out) {
  if (s == nullptr) {
    Breach(rule::kStrings, function + " returned a null string.");
    return false;
  }
  if (!ReadPluginString(s, out)) {
    const std::string owner = function + (function.back() == 's' ? "'" : "'s");
    Breach(rule::kStrings, owner + " string has no terminator within " + Num(uint64_t{kMaxStringUnits}) + " units.");
    return false;
  }
  return true;
}

// ---- The stream's checks ------------------------------------------------

void DescribeStream(const StreamInfo& opened) {
  Say("Stream: " + Num(opened.Channels) + (opened.Channels == 1 ? " channel" : " channels") + ", Bits " +
      Num(opened.Bits) + ", " + Num(opened.SampleRate) + " Hz, " +
      (opened.BufferBytes != 0 ? "host buffer of " + Num(opened.BufferBytes) + " bytes"
                               : std::string("plugin blocks")));
}

// Rule R5: at least one channel and a positive rate.
void CheckChannelsAndRate(const StreamInfo& opened) {
  if (opened.Channels < 1)
    Breach(rule::kChannelsAndRate, "Open set Channels to " + Num(opened.Channels) + "; a stream needs at least 1.");
  if (opened.SampleRate < 1)
    Breach(rule::kChannelsAndRate,
           "Open set SampleRate to " + Num(opened.SampleRate) + "; a stream needs a positive rate.");
}

// Rule R6: one of the depths a WAV file takes. True when Bits keeps it.
bool CheckDepth(const StreamInfo& opened) {
  const bool bits_ok = opened.Bits == 8 || opened.Bits == 16 || opened.Bits == 24 || opened.Bits == 32 ||
                       opened.Bits == -32;
  if (!bits_ok)
    Breach(rule::kDepths, "Open set Bits to " + Num(opened.Bits) +
                              "; samples are 8, 16, 24 or 32-bit integers, or -32 for 32-bit float.");
  return bits_ok;
}

// Answering a float request with integers, or the other way round, is the
// plugin's choice; the author may still want to know.
void NoteDepthAnswer(const Options& opt, const StreamInfo& opened) {
  if (opt.want_float && opened.Bits != -32)
    Say("Note: float samples were asked for; the plugin answered with Bits " + Num(opened.Bits) + ".");
  if (!opt.want_float && opened.Bits == -32)
    Say("Note: integer samples were asked for; the plugin answered with float samples.");
}

// Rule R3, for the summary the host shows after Open.
void CheckSummary(const DecoderModule& module) {
  String16 text;
  if (ReadReturnedString("GetSummary", module.GetSummary(), &text)) Say("Summary: " + ToUtf8(text));
}

// Rule R9, its first half: a host buffer the host can allocate. It gets
// guard bytes behind it, for the second half. False, with the breach told,
// when it can't be had.
bool AllocateHostBuffer(const StreamInfo& opened, std::vector<unsigned char>* host) {
  if (opened.BufferBytes == 0) return true;
  try {
    host->assign(static_cast<size_t>(opened.BufferBytes) + kGuardBytes, kGuardByte);
  } catch (...) {
    Breach(rule::kHostBuffer,
           "BufferBytes is " + Num(opened.BufferBytes) + ", a host buffer too large to allocate.");
    return false;
  }
  return true;
}

// Rules R7 and R8: a field of the record as Open set it, after each Decode
// (the last one too). A field that changes is told once, at the first call
// that changes it.
struct FixedField {
  const char* rule;
  const char* name;
  bool changed = false;
  FixedField(const char* r, const char* n) : rule(r), name(n) {}
  template <typename T>
  void Check(const std::string& call, T opened, T now) {
    if (now == opened || changed) return;
    changed = true;
    Breach(rule, call + " changed " + name + " from " + Num(opened) + " to " + Num(now) +
                     "; it must stay as Open set it until Close.");
  }
};

// Rule R9, its second half: the guard bytes behind the host buffer are as
// they were, so Decode wrote within the buffer. They are laid again for the
// next call.
void CheckWithinHostBuffer(const std::string& call, uint32_t buffer_bytes, std::vector<unsigned char>* host,
                           Recurring* over_write) {
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if ((*host)[buffer_bytes + i] != kGuardByte) {
      over_write->Hit(call + " wrote past the end of the " + Num(buffer_bytes) + "-byte host buffer.");
      std::memset(host->data() + buffer_bytes, kGuardByte, kGuardBytes);
      return;
    }
  }
}

// Rule R10: a block of whole frames. frame_bytes is 0 when Channels or Bits
// breaks its own rule, and then there is no frame to go by.
void CheckWholeFrames(const std::string& call, uint64_t frame_bytes, uint64_t length, Recurring* partial_frame) {
  if (frame_bytes != 0 && length % frame_bytes != 0)
    partial_frame->Hit(call + " delivered " + Num(length) + " bytes, not a whole number of " + Num(frame_bytes) +
                       "-byte frames.");
}

// Rule R11: float samples within -1.0 to 1.0, no NaN among them. Counts the
// samples out of range into *values.
void CheckFloatRange(const std::string& call, const unsigned char* block, uint64_t length, Recurring* out_of_range,
                     uint64_t* values) {
  uint64_t bad = 0;
  float first_bad = 0;
  for (uint64_t i = 0; i + 4 <= length; i += 4) {
    float v;
    std::memcpy(&v, block + i, 4);
    if (!(v >= -1.0f && v <= 1.0f)) {
      if (bad++ == 0) first_bad = v;
    }
  }
  if (bad == 0) return;
  *values += bad;
  char value[64];
  std::snprintf(value, sizeof value, "%g", static_cast<double>(first_bad));
  out_of_range->Hit(call + " delivered float samples outside -1.0 to 1.0 (the first is " + value + ").");
}

// One Decode call's block, as kadex takes it. A fault the plugin reports
// (see Decode in kadex_plugin.h) is no breach: the block is then empty, and
// the stream ends there.
struct Block {
  const unsigned char* bytes = nullptr;
  uint64_t length = 0;
  bool fault = false;
};

// Host-buffer mode: the count Decode returned, a count past the buffer
// being how a plugin reports a fault.
Block HostBlock(const std::string& call, uint32_t returned, uint32_t buffer_bytes, const unsigned char* host) {
  Block block;
  block.bytes = host;
  block.length = returned;
  if (returned > buffer_bytes) {
    block.fault = true;
    block.length = 0;
    Say(call + " reported a fault in mid-stream: it returned " + Num(returned) + ", more than the host buffer's " +
        Num(buffer_bytes) + " bytes.");
  }
  return block;
}

// Plugin-block mode: DataPointer and DataBytes, a null pointer with bytes
// being how a plugin reports a fault.
Block PluginBlock(const std::string& call, const StreamInfo& info) {
  Block block;
  block.bytes = static_cast<const unsigned char*>(info.DataPointer);
  block.length = info.DataBytes;
  if (block.bytes == nullptr && block.length != 0) {
    block.fault = true;
    block.length = 0;
    Say(call + " reported a fault in mid-stream: DataPointer null, DataBytes " + Num(info.DataBytes) + ".");
  }
  return block;
}

// What the Decode calls came to.
struct DecodeRun {
  uint64_t calls = 0;
  uint64_t total = 0;
  bool endless = false;
  bool fault = false;
};

// Calls Decode as kadex does, until the end flag or a fault, checking each
// block by rules R7 to R11. The blocks go to *data when it is given.
DecodeRun DecodeAll(const DecoderModule& module, const StreamInfo& opened, uint64_t frame_bytes, StreamInfo* info,
                    std::vector<unsigned char>* host, std::vector<unsigned char>* data) {
  DecodeRun run;
  FixedField bits(rule::kBitsFixed, "Bits"), buffer_bytes(rule::kBufferFixed, "BufferBytes");
  Recurring over_write(rule::kHostBuffer), partial_frame(rule::kWholeFrames), out_of_range(rule::kFloatRange);
  uint64_t out_of_range_values = 0;
  int32_t end = 0;
  void* buffer_arg = opened.BufferBytes != 0 ? host->data() : nullptr;

  while (end == 0) {
    if (run.calls >= kMaxCalls || run.total >= kMaxBytes) {
      run.endless = true;
      break;
    }
    ++run.calls;
    const uint32_t returned = module.Decode(buffer_arg, info, &end);
    const std::string call = "Decode call " + Num(run.calls);

    buffer_bytes.Check(call, opened.BufferBytes, info->BufferBytes);
    bits.Check(call, opened.Bits, info->Bits);

    Block block;
    if (opened.BufferBytes != 0) {
      block = HostBlock(call, returned, opened.BufferBytes, host->data());
      CheckWithinHostBuffer(call, opened.BufferBytes, host, &over_write);
    } else {
      block = PluginBlock(call, *info);
      buffer_arg = info->DataPointer;
    }
    CheckWholeFrames(call, frame_bytes, block.length, &partial_frame);
    if (opened.Bits == -32) CheckFloatRange(call, block.bytes, block.length, &out_of_range, &out_of_range_values);

    if (data != nullptr && block.length != 0) data->insert(data->end(), block.bytes, block.bytes + block.length);
    run.total += block.length;
    // kadex calls Decode no more after a fault, and closes the stream.
    if (block.fault) {
      run.fault = true;
      break;
    }
  }

  over_write.Summarise("writes past the host buffer");
  partial_frame.Summarise("partial frames");
  if (out_of_range.count > 1 || out_of_range_values > 1)
    Say("  (" + Num(out_of_range_values) + " float samples out of range in " + Num(out_of_range.count) +
        " blocks)");
  return run;
}

// Rule R12: the end flag came within the checker's bounds.
void CheckStreamEnds(const DecodeRun& run) {
  if (run.endless)
    Breach(rule::kStreamEnds, "The end flag was still 0 after " + Num(run.calls) + " Decode calls and " +
                                  Num(run.total) + " bytes; a stream must end.");
}

// Opens INPUT, decodes it whole and closes it, checking the rules of the
// stream. Returns the exit status it calls for: 0, 1 (a breach that stops
// the stream), 3 (Open refused) or 4 (a fault reported).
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
  DescribeStream(opened);
  CheckChannelsAndRate(opened);
  const bool bits_ok = CheckDepth(opened);
  NoteDepthAnswer(opt, opened);
  CheckSummary(module);

  std::vector<unsigned char> host;
  if (!AllocateHostBuffer(opened, &host)) {
    module.Close(&info);
    return 1;
  }

  const uint64_t frame_bytes =
      bits_ok && opened.Channels > 0 ? static_cast<uint64_t>(opened.Channels) * (std::abs(opened.Bits) / 8) : 0;
  std::vector<unsigned char> data;  // for --wav
  const DecodeRun run = DecodeAll(module, opened, frame_bytes, &info, &host, opt.write_wav ? &data : nullptr);
  CheckStreamEnds(run);

  // Rule R8 holds through the last Decode, and no further: kadex reads
  // BufferBytes once, right after Open, and nothing of the record after
  // Close (it frees the buffer it allocated then), so Close may change it.
  module.Close(&info);

  Say("Decoded " + Num(run.total) + " bytes" +
      (frame_bytes != 0 ? " (" + Num(run.total / frame_bytes) + " frames)" : "") + " in " + Num(run.calls) +
      " Decode calls; Close called once.");
  if (run.fault) Say("kadex would report the plugin's fault, remove its output and exit 2.");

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
  return run.fault ? 4 : 0;
}

// ASCII letters lowered, as far as the checker needs: the host lowers more.
void LowerAscii(String16* s) {
  for (KadexChar& c : *s)
    if (c >= 'A' && c <= 'Z') c = static_cast<KadexChar>(c - 'A' + 'a');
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
  LowerAscii(&ext);
  return ext;
}

// ---- The library's checks -------------------------------------------------

// Rule R1: the entry point under its plain name. When it is missing, the
// breach names the likely cause: a decorated stdcall name or a C++ one.
void* FindEntryPoint(void* handle) {
  void* entry = Symbol(handle, KADEX_ENTRY_POINT_NAME);
  if (entry != nullptr) return entry;
  std::string hint;
  for (const char* decorated : {"ZorvikModules@4", "_ZorvikModules@4"}) {
    if (hint.empty() && Symbol(handle, decorated) != nullptr)
      hint = std::string(" It exports \"") + decorated +
             "\" instead, the decorated stdcall name: link with -Wl,--kill-at or a .def file.";
  }
  if (hint.empty() && Symbol(handle, "_Z13ZorvikModulesP13DecoderModule") != nullptr)
    hint = " It exports a C++-mangled name instead: declare the function extern \"C\".";
  Breach(rule::kExport, "The plugin does not export \"ZorvikModules\" under that plain name." + hint);
  return nullptr;
}

// Rule R2: the entry point returns nonzero with all five slots filled in.
// True when the module can be used.
bool FillModule(void* entry, DecoderModule* module) {
  // The host hands over a record that is not initialised; a recognisable
  // pattern shows which slots the entry point left alone.
  std::memset(module, 0xA5, sizeof *module);
  DecoderModule untouched;
  std::memset(&untouched, 0xA5, sizeof untouched);
  const auto zorvik = reinterpret_cast<ZorvikModulesFunction>(entry);
  if (zorvik(module) == 0) {
    Breach(rule::kFunctionTable, "ZorvikModules returned 0, so kadex would pass the plugin over.");
    return false;
  }
  void* slots[5];
  void* blank[5];
  std::memcpy(slots, module, sizeof slots);
  std::memcpy(blank, &untouched, sizeof blank);
  bool complete = true;
  for (int i = 0; i < 5; ++i) {
    if (slots[i] == nullptr) {
      Breach(rule::kFunctionTable, std::string("ZorvikModules left the ") + kSlotNames[i] + " slot null.");
      complete = false;
    } else if (std::memcmp(&slots[i], &blank[i], sizeof slots[i]) == 0) {
      Breach(rule::kFunctionTable, std::string("ZorvikModules did not fill in the ") + kSlotNames[i] + " slot.");
      complete = false;
    }
  }
  return complete;
}

// Rules R3 and R4 for the extension list, and a note when kadex would not
// choose the plugin for INPUT.
void CheckExtensions(const DecoderModule& module, const String16& input16, const std::string& input_name) {
  String16 list;
  if (!ReadReturnedString("GetExtensions", module.GetExtensions(), &list)) return;
  Say("Extensions: " + ToUtf8(list));
  if (list.find('.') == String16::npos)
    Breach(rule::kExtensionList, "The extension list holds no dot, so kadex will never choose the plugin for a file.");
  LowerAscii(&list);
  const String16 ext = LoweredExtension(input16);
  if (ext.empty() || list.find(ext) == String16::npos)
    Say("Note: kadex would not choose this plugin for " + Quote(input_name) + " by its extension.");
}

// Rule R13: what the plugin wrote to the standard streams, caught from load
// to unload.
void CheckNothingPrinted(const std::string& out, const std::string& err) {
  const std::string* texts[2] = {&out, &err};
  const char* names[2] = {"standard output", "standard error"};
  for (int i = 0; i < 2; ++i) {
    if (texts[i]->empty()) continue;
    std::string first = texts[i]->substr(0, texts[i]->find('\n'));
    if (first.size() > 120) first = first.substr(0, 120) + "...";
    Breach(rule::kQuiet, "The plugin wrote " + Num(uint64_t{texts[i]->size()}) + " bytes to " + names[i] +
                             ", beginning " + Quote(first) +
                             "; kadex keeps standard output for the WAV stream and standard error for its own "
                             "messages.");
  }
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

  void* entry = FindEntryPoint(lib.handle);
  DecoderModule module;
  if (entry != nullptr && FillModule(entry, &module)) {
    CheckExtensions(module, input16, input_name);
    status = CheckStream(module, opt, input16, input_name);
  }

  Unload(lib.handle);
  std::string out, err;
  capture.Stop(&out, &err);
  CheckNothingPrinted(out, err);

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
