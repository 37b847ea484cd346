// The walk and the choice, against real fixture libraries in real folders.
#include "host/plugin_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "text/utf.h"
#include "unit/temp_folder.h"

namespace kadex {
namespace {

#ifdef _WIN32
constexpr char16_t kSuffix[] = u".dll";
#else
constexpr char16_t kSuffix[] = u".so";
#endif

// The name comes without its suffix: Built(u"fixture") gives fixtures/fixture.so beside the test
// executable, or fixture.dll on Windows.
std::filesystem::path Built(std::u16string_view name) {
  return std::filesystem::path(ExecutableDirectory()) / u"fixtures" / (std::u16string(name) + kSuffix);
}

// Each test gets a fresh object and so its own folder. Helpers fill it with copies of one fixture
// library, and the log that those copies write there shows what was loaded and when.
class PluginFolderTest : public ::testing::Test {
 protected:
  // A fixture plugin named `name`, answering with `extensions`.
  void AddPlugin(std::u16string_view name, std::string_view extensions, int entry = 1) {
    // The same binary plays every plugin: each copy has its own file name, and the .ini of the
    // same stem sets its answers. An entry of 0 makes it refuse.
    std::filesystem::copy_file(Built(u"fixture"), folder.path() / (std::u16string(name) + kSuffix));
    std::ostringstream ini;
    ini << "extensions=" << extensions << "\nentry=" << entry << "\n";
    folder.WriteFile(std::u16string(name) + u".ini", ini.str());
  }
  // The names c_ to e_ sort between the b_ and g_ plugins, so a walk that stopped at a broken
  // entry would never reach the later ones.
  void AddBrokenEntries() {
    std::filesystem::copy_file(Built(u"noexport"), folder.path() / (u"c_noexport" + std::u16string(kSuffix)));
    folder.WriteFile(u"d_garbage" + std::u16string(kSuffix), "this is no library");
    std::filesystem::create_directory(folder.path() / (u"e_folder" + std::u16string(kSuffix)));
    std::filesystem::create_directory(folder.path() / (u".f_hidden" + std::u16string(kSuffix)));
  }
  // The fixture log, one line per event: "<file> load", "<file> entry", ...
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::istringstream in(folder.ReadFile(u"fixture.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Checks that no two libraries were ever loaded at once, and that none is
  // left loaded except `kept`. Gives the number of loads.
  int ExpectOneAtATime(const std::string& kept = "") {
    std::string loaded;
    int loads = 0;
    for (const std::string& line : Log()) {
      // Splits at the first space, "a_first.so load" into "a_first.so" and "load", so plugin names
      // here must hold no space. Events such as "entry" match neither branch below.
      const std::string name = line.substr(0, line.find(' '));
      const std::string event = line.substr(line.find(' ') + 1);
      if (event == "load") {
        EXPECT_EQ(loaded, "") << name << " loaded while " << loaded << " still was";
        loaded = name;
        ++loads;
      } else if (event == "unload") {
        EXPECT_EQ(loaded, name);
        loaded.clear();
      }
    }
    EXPECT_EQ(loaded, kept);
    return loads;
  }
  std::string File(std::string_view name) { return std::string(name) + text::Utf16ToUtf8(kSuffix); }

  testing::TempFolder folder;
};

TEST_F(PluginFolderTest, WalkHandsOverOnlyUsablePluginsInFolderOrder) {
  AddPlugin(u"a_first", "*.one");
  AddPlugin(u"b_refuses", "*.two", 0);
  AddBrokenEntries();
  AddPlugin(u"g_last", "*.three");
  std::vector<std::u16string> seen;
  DecoderModule module{};
  const platform::Library kept =
      EnumeratePluginsIn(folder.Text(), &module, [&](const std::u16string& name, platform::Library library,
                                                     const DecoderModule& found) {
        EXPECT_NE(library, nullptr);
        // Compares addresses: the callback must see the caller's own record, not a copy of it.
        EXPECT_EQ(&found, &module);
        seen.push_back(name);
        return Decision::kGoOn;
      });
  EXPECT_EQ(kept, nullptr);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"a_first" + std::u16string(kSuffix),
                                               u"g_last" + std::u16string(kSuffix)}));
  EXPECT_EQ(ExpectOneAtATime(), 4) << "a, b, the library without the export, and g";
}

TEST_F(PluginFolderTest, WalkOfAMissingOrEmptyFolderFindsNothing) {
  DecoderModule module{};
  int calls = 0;
  const auto count = [&](const std::u16string&, platform::Library, const DecoderModule&) {
    ++calls;
    // Keeping the first plugin offered would end the walk with a library, so a wrong call would
    // show in the result as well as in the count.
    return Decision::kKeep;
  };
  EXPECT_EQ(EnumeratePluginsIn(folder.Text(u"missing"), &module, count), nullptr);
  EXPECT_EQ(EnumeratePluginsIn(folder.Text(), &module, count), nullptr);
  // No folder at all, never a guess at one ("\\*.dll" would be the root of
  // the current drive on Windows).
  EXPECT_EQ(EnumeratePluginsIn(u"", &module, count), nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(PluginFolderTest, ChoosesTheFirstPluginWhoseListHoldsTheExtension) {
  AddPlugin(u"a_ogg", "*.OGG;*.FLAC");
  // Lists mp3 and gz ahead of g_mp3 and h_gz, so a choice made without heeding the refusal would
  // give the wrong name below.
  AddPlugin(u"b_refuses", "*.mp3;*.gz", 0);
  AddBrokenEntries();
  AddPlugin(u"g_mp3", "*.mp3;*.wav");
  AddPlugin(u"h_gz", "*.gz");
  AddPlugin(u"i_flac", "*.flac;*.xyz");
  const struct {
    std::u16string input;
    std::string chosen;  // empty: none
    std::string extensions;
  } cases[] = {
      {u"song.ogg", "a_ogg", "*.OGG;*.FLAC"},
      {u"SONG.Ogg", "a_ogg", "*.OGG;*.FLAC"},          // both sides lowered
      {u"x.flac", "a_ogg", "*.OGG;*.FLAC"},            // the first of two wins
      {u"track.mp", "g_mp3", "*.mp3;*.wav"},           // a prefix matches; a refusing entry point is passed over
      {u"archive.tar.gz", "h_gz", "*.gz"},
      {u"song.", "a_ogg", "*.OGG;*.FLAC"},             // a lone dot matches any list with a dot
      {u"dir.x/.xyz", "i_flac", "*.flac;*.xyz"},
      {u"song.aac", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Utf16ToUtf8(c.input));
    // Each case must see only its own events. Removing a file that isn't there is no error, which
    // the first case relies on.
    std::filesystem::remove(folder.path() / u"fixture.log");
    DecoderModule module{};
    // A marker value: a search that finds nothing must leave the caller's name alone.
    std::u16string name = u"untouched";
    const platform::Library library = FindDecoderPluginIn(folder.Text(), c.input, &module, &name);
    if (c.chosen.empty()) {
      EXPECT_EQ(library, nullptr);
      EXPECT_EQ(name, u"untouched");
      ExpectOneAtATime();
      continue;
    }
    // Stops the whole test on null, since the lines below call through the module.
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(text::Utf16ToUtf8(name), File(c.chosen));
    EXPECT_EQ(text::Utf16ToUtf8(FromPluginText(module.GetExtensions())), c.extensions)
        << "the module is the chosen plugin's";
    // The module's functions live in the library, so GetExtensions has to be called before this.
    // The unload also writes the log line that the scan below waits for.
    platform::UnloadLibrary(library);
    // Nothing after the chosen plugin was ever loaded.
    bool past = false;
    for (const std::string& line : Log()) {
      // Tested before the flag is set, so the unload line itself passes. A load between the choice
      // and that unload is caught by ExpectOneAtATime instead.
      if (past) ADD_FAILURE() << "after the choice: " << line;
      if (line == File(c.chosen) + " unload") past = true;
    }
    EXPECT_TRUE(past);
    ExpectOneAtATime();
  }
}

TEST_F(PluginFolderTest, AnInputWithoutExtensionLoadsNothing) {
  AddPlugin(u"a_any", "*.ogg;.");
  // In the first two the only dot belongs to a folder, with either separator. The last has an
  // extension of 256 units, dot included. An empty extension would be found in any list, so such
  // inputs must be turned away before the search.
  const std::u16string inputs[] = {u"audio.d\\song", u"audio.d/song", u"song", u"song." + std::u16string(255, u'x')};
  for (const std::u16string& input : inputs) {
    DecoderModule module{};
    std::u16string name;
    EXPECT_EQ(FindDecoderPluginIn(folder.Text(), input, &module, &name), nullptr) << text::Utf16ToUtf8(input);
  }
  EXPECT_FALSE(folder.Exists(u"fixture.log")) << "no library was loaded";
}

}  // namespace
}  // namespace kadex
