// The conversion loop driven by a plugin whose every answer comes from the
// input: Open's result and format, the buffer mode, and for each Decode the
// count or block, the end flag, and changes to Bits, BufferBytes and the
// block fields that a careless plugin might make. Blocks always lie in
// memory this target owns: a plugin block is freed at the next Decode or at
// Close, so a host that kept reading it would be caught.
//
// The whole script is read before the run, and what the run must produce is
// worked out from it independently: the header for the format Open reported
// followed by exactly the bytes delivered (floats clamped while Bits is
// negative), with the final sizes for a file; or, when the plugin breaks its
// lengths or Open fails, a failed run with no file left behind (on standard
// output, only what went out before the fault). The header's own bytes are
// MakeWavHeader's, which the unit test holds to known headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "convert/conversion.h"
#include "convert/wav_header.h"
#include "fuzz_support.h"

namespace {

// ---- the script ----

struct Step {
  enum Kind {
    kData,       // host buffer: fill and return the length; plugin block: a fresh block
    kOverCount,  // host buffer only: return more than BufferBytes
    kNullBlock,  // plugin block only: DataPointer null, DataBytes = count
  } kind = kData;
  std::vector<uint8_t> bytes;
  uint32_t count = 0;  // kOverCount: the count returned; kNullBlock: DataBytes
  int32_t end = 0;
  bool set_bits = false;
  int32_t bits = 0;
  bool set_buffer_bytes = false;
  uint32_t buffer_bytes = 0;
  bool scribble = false;  // write nonsense into the fields this mode doesn't use
};

struct Plan {
  bool float_request = false;
  bool open_ok = true;
  int32_t open_result = 1;
  int32_t channels = 2, bits = 16, rate = 44100;
  uint32_t buffer_bytes = 0;
  bool to_stdout = false;
  bool existing_output = false;
  std::vector<Step> steps;
};

constexpr int32_t kBitsChoices[] = {16, 24, 8, 32, -32, 0, 12, 4, 1, -64, -16, -1,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};

constexpr uint32_t kFloatChoices[] = {
    0x40000000 /* 2.0 */,  0xC0400000 /* -3.0 */, 0x7F800000 /* inf */,   0xFF800000 /* -inf */,
    0x7FC00000 /* NaN */,  0xFFC00001 /* -NaN */, 0x7F800001 /* sNaN */,  0x3F800000 /* 1.0 */,
    0xBF800000 /* -1.0 */, 0x3F000000 /* 0.5 */,  0x3F800001 /* 1+ulp */, 0xBF800001 /* -1-ulp */,
    0x00000001 /* denormal */, 0x80000000 /* -0 */, 0x7F7FFFFF /* max */, 0x00000000,
};

int32_t ConsumeBits(FuzzedDataProvider* p) {
  const size_t n = sizeof kBitsChoices / sizeof kBitsChoices[0];
  const size_t pick = p->ConsumeIntegralInRange<size_t>(0, n);
  return pick < n ? kBitsChoices[pick] : p->ConsumeIntegral<int32_t>();
}

std::vector<uint8_t> ConsumeBlock(FuzzedDataProvider* p, uint32_t length) {
  std::vector<uint8_t> bytes;
  if (p->ConsumeBool()) {
    // Floats from the table that the clamp has to get right.
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
      const uint32_t v = kFloatChoices[p->ConsumeIntegral<uint8_t>() % (sizeof kFloatChoices / 4)];
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
  } else {
    bytes = p->ConsumeBytes<uint8_t>(length);
  }
  for (uint32_t i = static_cast<uint32_t>(bytes.size()); i < length; ++i) bytes.push_back(static_cast<uint8_t>(i * 31 + 7));
  return bytes;
}

Plan ReadPlan(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  Plan plan;
  plan.float_request = p.ConsumeBool();
  plan.open_ok = p.ConsumeIntegralInRange<int>(0, 15) != 0;
  plan.open_result = p.ConsumeIntegral<int32_t>();
  if (plan.open_result == 0) plan.open_result = 1;
  plan.channels = p.ConsumeBool() ? p.ConsumeIntegral<int32_t>() : p.ConsumeIntegralInRange<int32_t>(1, 8);
  plan.bits = ConsumeBits(&p);
  plan.rate = p.ConsumeBool() ? p.ConsumeIntegral<int32_t>() : 44100;
  plan.buffer_bytes = p.ConsumeBool() ? 0 : p.ConsumeIntegralInRange<uint32_t>(1, 1 << 16);
  plan.to_stdout = p.ConsumeIntegralInRange<int>(0, 3) == 0;
  plan.existing_output = p.ConsumeBool();
  const bool host = plan.buffer_bytes != 0;
  while (p.remaining_bytes() > 0 && plan.steps.size() < 200) {
    Step s;
    const uint8_t kind = p.ConsumeIntegral<uint8_t>();
    const uint32_t length = p.ConsumeIntegralInRange<uint32_t>(0, host ? std::min<uint32_t>(plan.buffer_bytes, 4096) : 4096);
    if (kind < 8) {
      s.kind = host ? Step::kOverCount : Step::kNullBlock;
      s.count = host ? plan.buffer_bytes + 1 + p.ConsumeIntegralInRange<uint32_t>(0, 0xFFFFFFFFu - plan.buffer_bytes - 1)
                     : (p.ConsumeBool() ? 0 : p.ConsumeIntegral<uint32_t>());
    } else {
      s.bytes = ConsumeBlock(&p, length);
    }
    const uint8_t flags = p.ConsumeIntegral<uint8_t>();
    if ((flags & 0x07) == 0) s.end = p.ConsumeBool() ? 1 : p.ConsumeIntegral<int32_t>();
    if ((flags & 0x18) == 0x18) {
      s.set_bits = true;
      s.bits = ConsumeBits(&p);
    }
    if ((flags & 0x60) == 0x60) {
      s.set_buffer_bytes = true;
      s.buffer_bytes = p.ConsumeBool() ? 0 : p.ConsumeIntegral<uint32_t>();
    }
    s.scribble = (flags & 0x80) != 0;
    plan.steps.push_back(std::move(s));
    if (plan.steps.back().end != 0) break;
  }
  if (plan.steps.empty()) plan.steps.emplace_back();
  if (plan.steps.back().end == 0) plan.steps.back().end = 1;
  return plan;
}

// ---- what the run must produce, worked out from the script ----

// The header as bytes to compare.
std::string Text(const kadex::WavHeader& header) { return std::string(header.begin(), header.end()); }

// The clamp as plain float comparisons: NaNs compare false and stay.
void Clamp(std::vector<uint8_t>* block) {
  for (size_t i = 0; i + 4 <= block->size(); i += 4) {
    float v;
    std::memcpy(&v, block->data() + i, 4);  // NOLINT: block holds i + 4 bytes
    if (v > 1.0f) v = 1.0f;
    else if (v < -1.0f) v = -1.0f;
    else continue;
    std::memcpy(block->data() + i, &v, 4);
  }
}

// What a WAV header states and every reader takes, worked out apart from
// the run's own test: 1 to 65535 channels, a frame of at most 65535 bytes,
// bits whose magnitude fits 16 bits, a positive rate.
bool Statable(const Plan& plan) {
  const uint64_t bits = plan.bits < 0 ? 0 - static_cast<int64_t>(plan.bits) : plan.bits;
  return plan.channels >= 1 && plan.channels <= 65535 && bits <= 65535 && plan.rate > 0 &&
         static_cast<uint64_t>(plan.channels) * ((bits + 7) / 8) <= 65535;
}

struct Expected {
  bool opened = false;  // Open succeeded with a format the header states
  bool success = false;
  size_t decodes = 0;
  size_t blocks_written = 0;
  std::string stream;  // the header as a stream starts, then the blocks that went out
  uint64_t total = 0;
};

Expected Predict(const Plan& plan) {
  Expected e;
  if (!plan.open_ok || !Statable(plan)) return e;
  e.opened = true;
  const bool host = plan.buffer_bytes != 0;
  e.stream = Text(kadex::MakeWavHeader(plan.channels, plan.bits, plan.rate));
  int32_t bits = plan.bits;
  for (const Step& s : plan.steps) {
    ++e.decodes;
    if (s.set_bits) bits = s.bits;
    if (s.kind == Step::kOverCount) return e;
    if (s.kind == Step::kNullBlock && s.count != 0) return e;
    std::vector<uint8_t> block = s.kind == Step::kNullBlock ? std::vector<uint8_t>() : s.bytes;
    (void)host;
    if (bits < 0) Clamp(&block);
    e.stream.append(block.begin(), block.end());
    e.total += block.size();
    ++e.blocks_written;
    if (s.end != 0) break;
  }
  e.success = true;
  return e;
}

// ---- the plugin ----

struct Run {
  const Plan* plan = nullptr;
  std::string output_path;
  size_t next = 0;
  int open_calls = 0, summary_calls = 0, close_calls = 0;
  void* host_buffer = nullptr;
  void* last_pointer = nullptr;  // the DataPointer the last Decode handed out
  std::unique_ptr<uint8_t[]> block;
  long long output_size_at_close = -1;
};
Run run;

const KadexChar* KADEX_CALL Summary() {
  ++run.summary_calls;
  static const KadexChar text[] = {'f', 'u', 'z', 'z', 0};
  return text;
}
const KadexChar* KADEX_CALL Extensions() {
  static const KadexChar text[] = {0};
  return text;
}

int32_t KADEX_CALL Open(const KadexChar*, StreamInfo* info) {
  const Plan& plan = *run.plan;
  ++run.open_calls;
  FUZZ_CHECK(info->Bits == (plan.float_request ? -32 : 0), "Bits " + std::to_string(info->Bits));
  FUZZ_CHECK(info->Channels == 0 && info->SampleRate == 0 && info->BufferBytes == 0 && info->DataPointer == nullptr &&
                 info->DataBytes == 0,
             "the record reaches Open zeroed");
  if (!plan.open_ok) {
    info->BufferBytes = 12345;  // a refusing plugin may leave anything behind
    return 0;
  }
  info->Channels = plan.channels;
  info->Bits = plan.bits;
  info->SampleRate = plan.rate;
  info->BufferBytes = plan.buffer_bytes;
  return plan.open_result;
}

uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  const Plan& plan = *run.plan;
  FUZZ_CHECK(run.next < plan.steps.size(), "Decode after the end flag or a fault");
  FUZZ_CHECK(*end == 0, "the end flag is 0 on every call");
  const Step& s = plan.steps[run.next];
  const bool first = run.next == 0;
  ++run.next;
  uint32_t result;
  if (plan.buffer_bytes != 0) {
    FUZZ_CHECK(buffer != nullptr, "host buffer mode hands a buffer");
    if (first) run.host_buffer = buffer;
    FUZZ_CHECK(buffer == run.host_buffer, "the same host buffer every time");
    if (s.kind == Step::kOverCount) {
      result = s.count;
    } else {
      if (!s.bytes.empty()) std::memcpy(buffer, s.bytes.data(), s.bytes.size());
      result = static_cast<uint32_t>(s.bytes.size());
    }
    if (s.scribble) {
      info->DataPointer = reinterpret_cast<void*>(static_cast<uintptr_t>(16));
      info->DataBytes = 0xFFFFFFF0u;
    }
  } else {
    FUZZ_CHECK(buffer == (first ? nullptr : run.last_pointer), "the buffer argument is the previous DataPointer");
    // The block handed out last is no longer the host's to read.
    run.block.reset();
    if (s.kind == Step::kNullBlock) {
      info->DataPointer = nullptr;
      info->DataBytes = s.count;
    } else {
      run.block = std::make_unique<uint8_t[]>(s.bytes.size() + 1);
      if (!s.bytes.empty()) std::memcpy(run.block.get(), s.bytes.data(), s.bytes.size());
      info->DataPointer = run.block.get();
      info->DataBytes = static_cast<uint32_t>(s.bytes.size());
    }
    run.last_pointer = info->DataPointer;
    result = s.scribble ? 0xFFFFFFFFu : static_cast<uint32_t>(s.bytes.size());
  }
  if (s.set_bits) info->Bits = s.bits;
  if (s.set_buffer_bytes) info->BufferBytes = s.buffer_bytes;
  *end = s.end;
  return result;
}

int32_t KADEX_CALL Close(StreamInfo*) {
  ++run.close_calls;
  run.block.reset();
  struct stat st;
  run.output_size_at_close = ::stat(run.output_path.c_str(), &st) == 0 ? st.st_size : -1;
  return 1;
}

const DecoderModule kModule = {Summary, Extensions, Open, Decode, Close, {nullptr, nullptr}};

// ---- the harness ----

std::string folder;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Points `fd` at a fresh file for the guard's lifetime.
class Capture {
 public:
  Capture(int fd, const std::string& path) : fd_(fd), path_(path) {
    saved_ = ::dup(fd_);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || file < 0) std::abort();
    ::dup2(file, fd_);
    ::close(file);
  }
  std::string Finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadAll(path_);
  }
  ~Capture() { Finish(); }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
};

size_t CountOf(const std::string& s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::KeepReportChannel();
  char pattern[] = "/tmp/kadex-fuzz-conversion-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

const std::string kOlderOutput =
    std::string("RIFF\x24\0\0\0WAVE", 12) + "an older file that the run must replace or keep";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Plan plan = ReadPlan(data, size);
  const Expected expected = Predict(plan);
  const std::string output = folder + "/out.wav";
  std::filesystem::remove(output);
  if (plan.existing_output) {
    // A WAV of an earlier run: replaced, or kept after a failure.
    std::ofstream(output, std::ios::binary) << kOlderOutput;
  }

  run = Run();
  run.plan = &plan;
  run.output_path = output;
  std::u16string output_text;
  if (plan.to_stdout) {
    output_text = u"-";
  } else {
    for (char c : output) output_text.push_back(static_cast<unsigned char>(c));
  }

  bool converted;
  std::string standard_output, messages;
  {
    Capture err(STDERR_FILENO, folder + "/stderr");
    Capture out(STDOUT_FILENO, folder + "/stdout");
    converted = kadex::ConvertWithPlugin(kModule, u"fuzz.so", u"/nonexistent/kadex-fuzz-input.fix", output_text,
                                         plan.float_request);
    standard_output = out.Finish();
    messages = err.Finish();
  }

  const std::string shown = "expected " + std::string(expected.success ? "success" : "failure") + " after " +
                            std::to_string(expected.decodes) + " Decode calls; buffer bytes " +
                            std::to_string(plan.buffer_bytes) + ", bits " + std::to_string(plan.bits);
  FUZZ_CHECK(converted == expected.success, shown);
  FUZZ_CHECK(run.open_calls == 1, shown);
  FUZZ_CHECK(run.next == expected.decodes, shown + "; Decode called " + std::to_string(run.next) + " times");
  FUZZ_CHECK(run.close_calls == (plan.open_ok ? 1 : 0), shown + "; Close exactly when Open succeeded");
  FUZZ_CHECK(run.summary_calls == (expected.opened ? 1 : 0), shown);
  // One progress line per block that went out.
  FUZZ_CHECK(CountOf(messages, '\r') == expected.blocks_written, shown);

  if (!expected.opened) {
    FUZZ_CHECK(messages == "プラグインオープンエラー\n", shown);
  } else if (!expected.success) {
    FUZZ_CHECK(EndsWith(messages, "\nプラグインデコードエラー\n"), shown);
  } else {
    FUZZ_CHECK(EndsWith(messages, "\nおわり\n"), shown);
  }

  std::string wav = expected.stream;
  kadex::WavHeader finished = kadex::MakeWavHeader(plan.channels, plan.bits, plan.rate);
  kadex::SetWavSizes(&finished, expected.total);
  const std::string final_header = Text(finished);
  wav.replace(0, final_header.size(), final_header);
  if (plan.to_stdout) {
    // Standard output is a plain file here: finished as a named one is on
    // success; after a fault what went out stays, its header uncorrected.
    FUZZ_CHECK(standard_output == (expected.success ? wav : expected.stream), shown + "; standard output differs");
    if (plan.existing_output) FUZZ_CHECK(Exists(output), "standard output leaves other files alone");
    return 0;
  }
  FUZZ_CHECK(standard_output.empty(), shown);
  // Nothing but the output (and the captured streams) in the folder: no
  // unpublished file is left.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) entries += entry.path() != output;
  FUZZ_CHECK(entries == 2, shown + "; files left beside the output");
  if (!expected.success) {
    FUZZ_CHECK(plan.existing_output ? ReadAll(output) == kOlderOutput : !Exists(output),
               shown + "; a failed run leaves the name as it was");
    return 0;
  }
  const std::string written = ReadAll(output);
  FUZZ_CHECK(written.size() == wav.size(),
             shown + "; file of " + std::to_string(written.size()) + " bytes, expected " + std::to_string(wav.size()));
  FUZZ_CHECK(written.compare(0, final_header.size(), final_header) == 0, shown + "; header differs");
  FUZZ_CHECK(written == wav, shown + "; samples differ");
  // The file was finished before the plugin's Close.
  FUZZ_CHECK(run.output_size_at_close == static_cast<long long>(wav.size()), shown);
  return 0;
}
