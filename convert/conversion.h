// One conversion: a decoder plugin's stream into a WAV file or stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kadex/kadex_plugin.h"

namespace kadex {

// Clamps each whole 32-bit little-endian float of the block to -1.0..1.0 in
// place. NaNs, and the 1 to 3 bytes after the last whole value, stay as they
// are.
void ClampFloatSamples(uint8_t* block, size_t length);

// The conversion with the plugin already chosen and loaded: everything but
// the unload and the error trailer, which belong to the caller that loaded
// the library. Prints its own messages; true on success.
bool ConvertWithPlugin(const DecoderModule& module, const std::u16string& plugin_name, const std::u16string& input,
                       const std::u16string& output, bool float_request);

// Converts `input` to `output` ("-" for standard output) with the plugin
// the input's extension selects. True on success.
bool ConvertToWav(const std::u16string& input, const std::u16string& output, bool float_request);

}  // namespace kadex
