#include "convert/conversion.h"

#include <cstdlib>
#include <optional>

#include "convert/aligned_output.h"
#include "convert/wav_header.h"
#include "platform/platform.h"
#include "host/plugin_host.h"
#include "text/messages.h"

namespace kadex {
namespace {

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// |bits| as a 32-bit signed number; -2^31 stays itself rather than overflow.
int32_t Magnitude(int32_t bits) {
  return bits < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(bits)) : bits;
}

enum class Outcome { kDone, kWriteFailed, kPluginFault };

// What the plugin delivered before its fault still reaches the output, as
// it would have without the bytes held back.
Outcome PluginFault(AlignedOutput* samples) {
  samples->Flush();
  return Outcome::kPluginFault;
}

// Where the header goes when it can be rewritten there with the true sizes
// at the end: in a plain file that doesn't append, at the end of what the
// file already holds (standard output may be a file with bytes before the
// stream). Anything else is a stream, whose header says "to the end".
std::optional<uint64_t> RewritableHeaderAt(platform::Output* out) {
  uint64_t position = 0;
  uint64_t size = 0;
  if (!platform::IsRegularFile(out) || platform::IsAppending(out) || !platform::Position(out, &position) ||
      !platform::FileSize(out, &size) || position != size) {
    return std::nullopt;
  }
  return position;
}

// The header, every block, and for a file the final header and the close.
// On kDone the output has been finished; otherwise it is still open.
// `publish_as` names an unpublished output's place, null for a direct one.
Outcome StreamSamples(const DecoderModule& module, StreamInfo* info, uint32_t buffer_bytes, uint8_t* host_buffer,
                      platform::Output** out, const std::u16string* publish_as) {
  const std::optional<uint64_t> header_at = RewritableHeaderAt(*out);
  WavHeader header = MakeWavHeader(info->Channels, info->Bits, info->SampleRate);
  if (!header_at) SetStreamSizes(&header);
  if (!platform::Write(*out, header.data(), header.size())) return Outcome::kWriteFailed;

  AlignedOutput samples(*out, header_at.value_or(0) + header.size());
  std::u16string progress;
  uint64_t total = 0;
  int32_t end = 0;
  void* buffer = host_buffer;
  do {
    const uint32_t count = module.Decode(buffer, info, &end);
    uint8_t* block;
    uint32_t length;
    if (buffer_bytes == 0) {
      block = static_cast<uint8_t*>(info->DataPointer);
      length = info->DataBytes;
      if (block == nullptr && length != 0) return PluginFault(&samples);
      buffer = block;
    } else {
      if (count > buffer_bytes) return PluginFault(&samples);
      block = host_buffer;
      length = count;
    }
    total += length;
    if (info->Bits < 0) ClampFloatSamples(block, length);
    if (!samples.Append(block, length)) return Outcome::kWriteFailed;
    messages::Progress(total, &progress);
    platform::WriteMessage(progress);
  } while (end == 0);

  if (!samples.Flush()) return Outcome::kWriteFailed;
  if (header_at) {
    SetWavSizes(&header, total);
    // A write that didn't land where the header was (a descriptor that
    // appends without saying so) would leave a file that lies.
    uint64_t after = 0;
    if (!platform::SeekTo(*out, *header_at) || !platform::Write(*out, header.data(), header.size()) ||
        !platform::Position(*out, &after) || after != *header_at + header.size()) {
      return Outcome::kWriteFailed;
    }
  }
  platform::Output* finished = *out;
  *out = nullptr;
  const bool finished_well =
      publish_as != nullptr ? platform::PublishOutput(finished, *publish_as) : platform::Finish(finished);
  return finished_well ? Outcome::kDone : Outcome::kWriteFailed;
}

// An existing plain file that is neither empty nor a WAV (one whose start
// can't be read counts as another kind).
bool WouldReplaceAnotherKind(const std::u16string& output) {
  const platform::FileStart start = platform::ReadFileStart(output, kWavStartBytes);
  return start.regular && start.size != 0 && !(start.read && IsWavStart(start.bytes.data(), start.bytes.size()));
}

// What a WAV header can state about the stream, and what every reader
// needs: at least one channel and at most what the 16-bit channel count
// holds; a frame (channels x bytes per sample) that fits the 16-bit block
// alignment; bits whose magnitude fits the 16-bit field; a positive rate.
bool WavCanState(const StreamInfo& info) {
  const uint32_t bits = static_cast<uint32_t>(Magnitude(info.Bits));
  if (info.Channels < 1 || info.Channels > 0xFFFF || bits > 0xFFFF || info.SampleRate <= 0) return false;
  const uint64_t frame_bytes = static_cast<uint64_t>(info.Channels) * ((bits + 7) / 8);
  return frame_bytes <= 0xFFFF;
}

}  // namespace

void ClampFloatSamples(uint8_t* block, size_t length) {
  constexpr uint32_t kSign = 0x80000000;
  constexpr uint32_t kOne = 0x3F800000;       // 1.0f
  constexpr uint32_t kInfinity = 0x7F800000;  // past it, every pattern is a NaN
  for (size_t i = 0; i + 4 <= length; i += 4) {
    const uint32_t v = Load32(block + i);
    const uint32_t magnitude = v & ~kSign;
    Store32(block + i, magnitude > kOne && magnitude <= kInfinity ? (v & kSign) | kOne : v);
  }
}

bool ConvertWithPlugin(const DecoderModule& module, const std::u16string& plugin_name, const std::u16string& input,
                       const std::u16string& output, bool float_request) {
  const bool to_file = output != u"-";
  // Creating the output empties it: an output that is the input would lose
  // the very bytes about to be decoded.
  if (to_file && platform::IsSameFile(input, output)) {
    platform::WriteMessage(messages::kSameFile);
    return false;
  }
  // What kadex writes is always a WAV. A file of another kind in the
  // output's place is far more likely an input named by mistake (kadex
  // *.flac) than a file to replace.
  if (to_file && WouldReplaceAnotherKind(output)) {
    platform::WriteMessage(messages::kNotReplacingNonWav);
    return false;
  }
  // A named output is written to a new file beside it and takes the name
  // only when it is whole, so that whatever ends the run the name holds
  // either the finished WAV or what it held before. What isn't a plain
  // file (a device, a FIFO, a link to one) is written as a stream, as is
  // standard output; so is a plain file in a folder that takes no new
  // file, in place, when the file itself may be written.
  platform::Output* out = nullptr;
  bool unpublished = false;
  bool remove_on_failure = false;
  if (!to_file) {
    out = platform::StandardOutput();
  } else {
    const platform::OutputName name = platform::LookAtOutputName(output);
    using Kind = platform::OutputName::Kind;
    // A file this process may not write is not its to replace either.
    const bool refused = name.kind == Kind::kFile && !name.writable;
    if (name.kind == Kind::kOther) {
      out = platform::CreateOutputFile(output);
    } else if (!refused) {
      out = platform::CreateUnpublishedOutput(output);
      unpublished = out != nullptr;
      if (out == nullptr && name.kind == Kind::kFile) {
        out = platform::CreateOutputFile(output);
        // A failed run leaves no output file behind. Only a plain file is
        // removed: an output such as /dev/null is the system's.
        remove_on_failure = out != nullptr && platform::IsRegularFile(out);
      }
    }
  }
  if (out == nullptr) {
    platform::WriteMessage(messages::kCannotCreateOutput);
    return false;
  }
  // The caller armed the guard before the first call into a plugin; it now
  // learns what a failure is to remove.
  platform::GuardOutput(out, remove_on_failure ? output : std::u16string());
  const auto discard_output = [&] {
    if (out != nullptr) {
      if (unpublished) {
        platform::DiscardOutput(out);
      } else {
        platform::Finish(out);
      }
    }
    if (remove_on_failure) platform::RemoveFile(output);
    platform::GuardOutput(nullptr, std::u16string());
  };

  StreamInfo info{};
  info.Bits = float_request ? -32 : 0;
  if (module.Open(ToPluginText(input).c_str(), &info) == 0) {
    platform::WriteMessage(messages::kOpenFailed);
    discard_output();
    return false;
  }
  // A format the header can't state would make a file no reader takes: the
  // stream counts as not opened, though the plugin, which did open it, is
  // closed.
  if (!WavCanState(info)) {
    module.Close(&info);
    platform::WriteMessage(messages::kOpenFailed);
    discard_output();
    return false;
  }
  // Read once: a plugin that changes it later can't switch the block's
  // source or the freeing in mid-stream.
  const uint32_t buffer_bytes = info.BufferBytes;
  uint8_t* host_buffer = nullptr;
  if (buffer_bytes != 0) {
    host_buffer = static_cast<uint8_t*>(std::malloc(buffer_bytes));
    if (host_buffer == nullptr) {
      module.Close(&info);
      platform::WriteMessage(messages::kBufferFailed);
      discard_output();
      return false;
    }
  }

  platform::WriteMessage(messages::PluginChosen(plugin_name, FromPluginText(module.GetSummary())));
  platform::WriteMessage(messages::OutputFormat(info.SampleRate, info.Channels, Magnitude(info.Bits)));
  platform::WriteMessage(messages::Decoding(input, output));

  const Outcome outcome = StreamSamples(module, &info, buffer_bytes, host_buffer, &out, unpublished ? &output : nullptr);
  if (outcome == Outcome::kDone) {
    // The file is whole. A fault in Close still ends the process with
    // status 2, but the finished output stays.
    platform::KeepOutput();
    platform::WriteMessage(messages::kDone);
    module.Close(&info);
    std::free(host_buffer);
    return true;
  }
  platform::WriteMessage(outcome == Outcome::kWriteFailed ? messages::kWriteFailed : messages::kPluginFault);
  module.Close(&info);
  std::free(host_buffer);
  discard_output();
  return false;
}

bool ConvertToWav(const std::u16string& input, const std::u16string& output, bool float_request) {
  // From the first call into a plugin (the folder walk calls every
  // plugin's entry point and extension list) the process may end in code
  // that isn't ours: a crash, abort() or exit() in the plugin, or a signal.
  // Such an end never comes back here, so the report says what the
  // caller's trailer would have.
  std::u16string fault_report(messages::kPluginFault);
  fault_report += messages::kErrorTrailer;
  platform::ArmCleanup(fault_report);
  DecoderModule module{};
  std::u16string plugin_name;
  const platform::Library library = FindDecoderPlugin(input, &module, &plugin_name);
  if (library == nullptr) {
    platform::DisarmCleanup();
    platform::WriteMessage(messages::kNoMatchingPlugin);
    return false;
  }
  // Armed once more now that the plugin is loaded (see ArmCleanup).
  platform::ArmCleanup(fault_report);
  const bool converted = ConvertWithPlugin(module, plugin_name, input, output, float_request);
  // Last of all: every function of the module lives in the library.
  platform::UnloadLibrary(library);
  platform::DisarmCleanup();
  if (!converted) platform::WriteMessage(messages::kErrorTrailer);
  return converted;
}

}  // namespace kadex
