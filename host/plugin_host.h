// Finding, loading and choosing decoder plugins.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "kadex/kadex_plugin.h"

namespace kadex {

// A plugin's string as program text; null reads as empty.
std::u16string FromPluginText(const KadexChar* text);
// Program text as the zero-terminated string a plugin takes.
std::basic_string<KadexChar> ToPluginText(std::u16string_view text);

// The folder of the running executable, without a trailing separator.
std::u16string ExecutableDirectory();
// The folder the plugins are read from: "plugin" beside the executable;
// empty, which reads no folder, when the executable's path can't be had.
std::u16string PluginFolder();

enum class Decision { kKeep, kGoOn };
// Called for each usable plugin with its file name (without the folder), its
// library and the module its entry point filled in.
using PluginDecision =
    std::function<Decision(const std::u16string& name, platform::Library library, const DecoderModule& module)>;

// Walks `folder` (none when empty): loads each library in turn, fills `module` through its entry
// point, and asks `decide`. Returns the kept library, still loaded, or null
// at the end of the folder. At most one library is loaded at any time, and
// none is left loaded unless it is returned.
platform::Library EnumeratePluginsIn(const std::u16string& folder, DecoderModule* module,
                                     const PluginDecision& decide);
platform::Library EnumeratePlugins(DecoderModule* module, const PluginDecision& decide);

// The first plugin in folder order whose lowered extension list holds the
// lowered extension of `input`, still loaded, with its module and file name;
// or null with nothing loaded. An input without an extension reads no folder.
platform::Library FindDecoderPluginIn(const std::u16string& folder, const std::u16string& input,
                                      DecoderModule* module, std::u16string* name);
platform::Library FindDecoderPlugin(const std::u16string& input, DecoderModule* module, std::u16string* name);

}  // namespace kadex
