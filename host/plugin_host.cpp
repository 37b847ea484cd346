#include "host/plugin_host.h"

#include <vector>

#include "host/path_rules.h"

namespace kadex {

std::u16string FromPluginText(const KadexChar* text) {
  std::u16string out;
  if (text == nullptr) return out;
  while (*text != 0) out.push_back(static_cast<char16_t>(*text++));
  return out;
}

std::basic_string<KadexChar> ToPluginText(std::u16string_view text) {
  return std::basic_string<KadexChar>(text.begin(), text.end());
}

std::u16string ExecutableDirectory() {
  return std::u16string(FolderOf(platform::ExecutablePath(), platform::kPathSeparator));
}

std::u16string PluginFolder() {
  // Without the executable's own path (no /proc in a chroot) there is no
  // folder beside it; one made up instead, "/plugin" at the root, could
  // hold anything at all.
  const std::u16string executable = platform::ExecutablePath();
  if (executable.empty()) return {};
  return std::u16string(FolderOf(executable, platform::kPathSeparator)) + platform::kPathSeparator + u"plugin";
}

namespace {

// Runs the entry point on a cleared record: a slot the plugin leaves
// unwritten must not keep a function of the library tried before, which is
// gone. A plugin whose record lacks one of the five functions is not usable.
bool FillModule(ZorvikModulesFunction entry_point, DecoderModule* module) {
  *module = DecoderModule{};
  return entry_point(module) != 0 && module->GetSummary != nullptr && module->GetExtensions != nullptr &&
         module->Open != nullptr && module->Decode != nullptr && module->Close != nullptr;
}

}  // namespace

platform::Library EnumeratePluginsIn(const std::u16string& folder, DecoderModule* module,
                                     const PluginDecision& decide) {
  std::vector<platform::DirectoryEntry> entries;
  if (folder.empty() || !platform::ListLibraries(folder, &entries)) return nullptr;
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.is_directory && !entry.name.empty() && entry.name[0] == u'.') continue;
    const platform::Library library = platform::LoadLibraryAt(folder + platform::kPathSeparator + entry.name);
    if (library == nullptr) continue;
    const auto entry_point =
        reinterpret_cast<ZorvikModulesFunction>(platform::FindExport(library, KADEX_ENTRY_POINT_NAME));
    if (entry_point != nullptr && FillModule(entry_point, module) &&
        decide(entry.name, library, *module) == Decision::kKeep) {
      return library;
    }
    platform::UnloadLibrary(library);
  }
  return nullptr;
}

platform::Library EnumeratePlugins(DecoderModule* module, const PluginDecision& decide) {
  return EnumeratePluginsIn(PluginFolder(), module, decide);
}

platform::Library FindDecoderPluginIn(const std::u16string& folder, const std::u16string& input,
                                      DecoderModule* module, std::u16string* name) {
  std::u16string extension(ExtensionOf(input));
  if (extension.empty()) return nullptr;
  platform::LowerInPlace(&extension);
  return EnumeratePluginsIn(folder, module,
                            [&](const std::u16string& entry_name, platform::Library, const DecoderModule& found) {
                              std::u16string list = FromPluginText(found.GetExtensions());
                              platform::LowerInPlace(&list);
                              if (list.find(extension) == std::u16string::npos) return Decision::kGoOn;
                              *name = entry_name;
                              return Decision::kKeep;
                            });
}

platform::Library FindDecoderPlugin(const std::u16string& input, DecoderModule* module, std::u16string* name) {
  return FindDecoderPluginIn(PluginFolder(), input, module, name);
}

}  // namespace kadex
