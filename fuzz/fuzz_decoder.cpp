// A real decoder plugin on mutated files. The plugin is the instrumented
// build of one of kadex's own decoders, loaded as the host loads it; its
// path is compiled in as KADEX_FUZZ_PLUGIN.
//
// Each input is written to a file and converted twice, once asking for
// integers and once for floats, the way the host drives a plugin. Besides
// the sanitizers, each call is held to the plugin interface: Bits and
// BufferBytes stay as Open left them, a plugin block is readable and
// writable for its full length (the host clamps floats in place), blocks
// hold whole frames, and a stream reaches its end flag, or reports a fault
// (a count past BufferBytes, a null block with bytes), instead of handing
// out empty blocks for ever.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "convert/conversion.h"
#include "fuzz_support.h"
#include "host/plugin_host.h"

#ifndef KADEX_FUZZ_PLUGIN
#error "KADEX_FUZZ_PLUGIN names the plugin library to load"
#endif
#ifndef KADEX_FUZZ_INPUT_NAME
#define KADEX_FUZZ_INPUT_NAME "input"
#endif

namespace {

DecoderModule module;
std::string input_path;
std::basic_string<KadexChar> input_text;

// Far more than any seed decodes to; a stream past it is cut short (not a
// fault) so that one input can't take the run's whole time. A 3 KB tracker
// module can play for ten minutes at 32 channels: at 64 MiB such a file
// took 16 s of the 20 s an input may take with plain libraries and 23 s
// with instrumented ones.
constexpr uint64_t kMostBytes = 16u << 20;
// Empty blocks in a row without the end flag: kadex would loop for ever.
constexpr int kMostEmptyBlocks = 10000;

uint32_t Magnitude(int32_t bits) { return bits < 0 ? 0u - static_cast<uint32_t>(bits) : static_cast<uint32_t>(bits); }

void DecodeOnce(bool float_request) {
  StreamInfo info{};
  info.Bits = float_request ? -32 : 0;
  if (module.Open(input_text.c_str(), &info) == 0) return;

  const std::string shown = std::string(float_request ? "float" : "integer") + " request: " +
                            std::to_string(info.Channels) + " channels, Bits " + std::to_string(info.Bits) +
                            ", BufferBytes " + std::to_string(info.BufferBytes);
  FUZZ_CHECK(info.Channels >= 1, shown);
  FUZZ_CHECK(info.SampleRate >= 1, shown);
  FUZZ_CHECK(info.Bits == 8 || info.Bits == 16 || info.Bits == 24 || info.Bits == 32 || info.Bits == -32, shown);
  FUZZ_CHECK(module.GetSummary() != nullptr, shown);

  const int32_t bits = info.Bits;
  const uint32_t buffer_bytes = info.BufferBytes;
  FUZZ_CHECK(buffer_bytes <= (256u << 20), shown);
  uint8_t* host_buffer = buffer_bytes != 0 ? static_cast<uint8_t*>(std::malloc(buffer_bytes)) : nullptr;
  FUZZ_CHECK(buffer_bytes == 0 || host_buffer != nullptr, shown);
  const uint64_t frame_bytes = static_cast<uint64_t>(info.Channels) * Magnitude(bits) / 8;

  int32_t end = 0;
  void* buffer = host_buffer;
  uint64_t total = 0;
  int empty_in_a_row = 0;
  uint32_t checksum = 0;
  do {
    const uint32_t count = module.Decode(buffer, &info, &end);
    FUZZ_CHECK(info.Bits == bits, shown + "; Bits changed to " + std::to_string(info.Bits));
    FUZZ_CHECK(info.BufferBytes == buffer_bytes, shown + "; BufferBytes changed to " + std::to_string(info.BufferBytes));
    uint8_t* block;
    uint32_t length;
    if (buffer_bytes == 0) {
      block = static_cast<uint8_t*>(info.DataPointer);
      length = info.DataBytes;
      if (block == nullptr && length != 0) break;  // a fault: the host stops here
      buffer = block;
    } else {
      if (count > buffer_bytes) break;
      block = host_buffer;
      length = count;
      if (count > buffer_bytes) break;  // a fault: the host stops here
    }
    FUZZ_CHECK(frame_bytes == 0 || length % frame_bytes == 0,
               shown + "; a block of " + std::to_string(length) + " bytes holds part of a frame");
    // Read every byte, and write the floats as the host's clamp does.
    for (uint32_t i = 0; i < length; ++i) checksum = checksum * 31 + block[i];
    if (bits < 0) kadex::ClampFloatSamples(block, length);
    total += length;
    empty_in_a_row = length == 0 ? empty_in_a_row + 1 : 0;
    FUZZ_CHECK(empty_in_a_row < kMostEmptyBlocks, shown + "; empty blocks without an end");
  } while (end == 0 && total < kMostBytes);

  module.Close(&info);
  std::free(host_buffer);
  // Keeps the reads above from being optimised away.
  if (checksum == 0x12345678u && total == 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::KeepReportChannel();
  void* library = ::dlopen(KADEX_FUZZ_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "can't load %s: %s\n", KADEX_FUZZ_PLUGIN, ::dlerror());
    std::exit(1);
  }
  const auto entry = reinterpret_cast<ZorvikModulesFunction>(::dlsym(library, KADEX_ENTRY_POINT_NAME));
  if (entry == nullptr || entry(&module) == 0 || module.GetExtensions == nullptr) {
    std::fprintf(stderr, "%s has no usable entry point\n", KADEX_FUZZ_PLUGIN);
    std::exit(1);
  }
  char pattern[] = "/tmp/kadex-fuzz-decoder-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  static const std::string folder = pattern;
  input_path = folder + "/" + KADEX_FUZZ_INPUT_NAME;
  for (char c : input_path) input_text.push_back(static_cast<unsigned char>(c));
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file(input_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  DecodeOnce(false);
  DecodeOnce(true);
  return 0;
}
