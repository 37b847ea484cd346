// The extension rule, the folder cut, the lowering and the extension match
// over arbitrary paths and extension lists.
//
// The match runs the real selection: FindDecoderPluginIn walks a folder
// holding one library (list_plugin.so, built beside this target) whose
// extension list the input sets. The target keeps that library loaded, so
// each walk loads the same copy and the run stays in memory.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "host/path_rules.h"
#include "host/plugin_host.h"

namespace {

using SetExtensions = void (*)(const KadexChar*);

std::u16string folder;
SetExtensions set_extensions;

// Units that matter to the rules, offered more often than chance would.
constexpr char16_t kInteresting[] = {
    u'.', u'/', u'\\', u':', u'a', u'A', u'z', u'Z', u'0', u'*', u';', u' ',
    0x00C0 /* À */, 0x00E0, 0x0130 /* İ */, 0x0131, 0x212A /* Kelvin sign */, 0x0391 /* Α */,
    0x0410 /* А */, 0xFF21 /* Ａ */, 0x1E9E /* ẞ */, 0xD83C, 0xDFB5, 0xDC00, 0xDBFF, 0xFFFF,
};

std::u16string ConsumeText(FuzzedDataProvider* p, size_t max_units) {
  std::u16string s;
  const size_t n = p->ConsumeIntegralInRange<size_t>(0, max_units);
  for (size_t i = 0; i < n && p->remaining_bytes() > 0; ++i) {
    const uint8_t pick = p->ConsumeIntegral<uint8_t>();
    if (pick < 160) {
      s.push_back(kInteresting[pick % (sizeof kInteresting / sizeof kInteresting[0])]);
    } else if (pick < 224) {
      s.push_back(static_cast<char16_t>(u'a' + pick % 26));
    } else {
      s.push_back(p->ConsumeIntegral<char16_t>());
    }
  }
  return s;
}

// The extension worked out from the end of the path backwards: the first
// dot met before any separator, never reaching into a drive "X:".
std::u16string ExpectedExtension(const std::u16string& path) {
  const size_t floor = path.size() >= 2 && path[1] == u':' ? 2 : 0;
  for (size_t i = path.size(); i > floor; --i) {
    const char16_t c = path[i - 1];
    if (c == u'/' || c == u'\\') return {};
    if (c == u'.') return path.size() - (i - 1) <= 255 ? path.substr(i - 1) : std::u16string();
  }
  return {};
}

void CheckExtension(const std::u16string& path) {
  const std::u16string_view extension = kadex::ExtensionOf(path);
  const std::string shown = "path [" + fuzz::Hex(path) + "] extension [" + fuzz::Hex(extension) + "]";
  FUZZ_CHECK(extension == ExpectedExtension(path), shown);
  if (extension.empty()) return;
  FUZZ_CHECK(extension.data() + extension.size() == path.data() + path.size(), shown);  // a suffix
  FUZZ_CHECK(extension[0] == u'.', shown);
  FUZZ_CHECK(extension.size() <= kadex::kMaxExtensionLength, shown);
  FUZZ_CHECK(extension.find_first_of(u"\\/") == std::u16string_view::npos, shown);
  FUZZ_CHECK(extension.find(u'.', 1) == std::u16string_view::npos, shown);
}

void CheckFolder(const std::u16string& path, char16_t separator) {
  const std::u16string_view cut = kadex::FolderOf(path, separator);
  const std::string shown = "path [" + fuzz::Hex(path) + "] folder [" + fuzz::Hex(cut) + "]";
  FUZZ_CHECK(cut.data() == path.data(), shown);
  if (cut.size() == path.size()) {
    FUZZ_CHECK(path.find(separator) == std::u16string::npos, shown);
  } else {
    FUZZ_CHECK(path[cut.size()] == separator, shown);
    FUZZ_CHECK(path.find(separator, cut.size() + 1) == std::u16string::npos, shown);
  }
}

std::u16string Lowered(std::u16string s) {
  platform::LowerInPlace(&s);
  return s;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Lowering keeps the length and the shape of the text: ASCII letters go to
// their small forms and other ASCII stays; a lone surrogate stays as it is;
// a surrogate pair stays a pair (it may become another character's pair);
// nothing else turns into a surrogate.
void CheckLowering(const std::u16string& text) {
  const std::u16string lower = Lowered(text);
  const std::string shown = "[" + fuzz::Hex(text) + "] -> [" + fuzz::Hex(lower) + "]";
  FUZZ_CHECK(lower.size() == text.size(), shown);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
      FUZZ_CHECK(IsHigh(lower[i]) && IsLow(lower[i + 1]), shown);
      ++i;
    } else if (c >= u'A' && c <= u'Z') {
      FUZZ_CHECK(lower[i] == c + (u'a' - u'A'), shown);
    } else if (c < 0x80 || IsHigh(c) || IsLow(c)) {
      FUZZ_CHECK(lower[i] == c, shown);
    } else {
      FUZZ_CHECK(!IsHigh(lower[i]) && !IsLow(lower[i]), shown);
    }
  }
}

void CheckMatch(const std::u16string& path, const std::u16string& list) {
  const std::basic_string<KadexChar> plugin_list = kadex::ToPluginText(list);
  set_extensions(plugin_list.c_str());
  DecoderModule module{};
  std::u16string name;
  const platform::Library library = kadex::FindDecoderPluginIn(folder, path, &module, &name);
  // The list as the plugin hands it over ends at its first zero unit.
  const std::u16string seen = list.substr(0, list.find(u'\0'));
  const std::u16string extension(kadex::ExtensionOf(path));
  const bool expected = !extension.empty() && Lowered(seen).find(Lowered(extension)) != std::u16string::npos;
  const std::string shown = "path [" + fuzz::Hex(path) + "] list [" + fuzz::Hex(seen) + "]";
  FUZZ_CHECK((library != nullptr) == expected, shown);
  if (library != nullptr) {
    FUZZ_CHECK(name == u"list.so", shown);
    FUZZ_CHECK(module.GetExtensions != nullptr && module.GetExtensions() == plugin_list.c_str(), shown);
    platform::UnloadLibrary(library);
  }
  set_extensions(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::KeepReportChannel();
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path source = self.parent_path() / "list_plugin.so";
  char pattern[] = "/tmp/kadex-fuzz-rules-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::filesystem::path plugins = std::filesystem::path(pattern) / "plugin";
  std::filesystem::create_directory(plugins);
  std::filesystem::copy_file(source, plugins / "list.so");
  // Kept loaded for good; the host's loads share this copy.
  void* library = ::dlopen((plugins / "list.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::abort();
  set_extensions = reinterpret_cast<SetExtensions>(::dlsym(library, "FuzzSetExtensions"));
  if (set_extensions == nullptr) std::abort();
  for (const char c : plugins.string()) folder.push_back(static_cast<unsigned char>(c));
  // The folder goes when the run ends; the loaded copy stays mapped till then.
  static const std::filesystem::path remove_at_exit = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(remove_at_exit, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  const std::u16string path = ConsumeText(&p, 600);
  std::u16string list = ConsumeText(&p, 320);
  // Often the list holds the path's own tail, in a letter case of its own,
  // so that matches are common and the lowering decides them.
  if (p.ConsumeBool() && !path.empty()) {
    const size_t take = p.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(path.size(), 300));
    std::u16string tail = path.substr(path.size() - take);
    for (char16_t& c : tail) {
      if (p.ConsumeBool()) {
        if (c >= u'a' && c <= u'z') c -= u'a' - u'A';
        else if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) c -= 0x20;
      }
    }
    list.insert(p.ConsumeIntegralInRange<size_t>(0, list.size()), tail);
  }
  CheckExtension(path);
  CheckFolder(path, u'/');
  CheckFolder(path, u'\\');
  CheckLowering(path);
  CheckLowering(list);
  CheckMatch(path, list);
  return 0;
}
