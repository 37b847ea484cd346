// The system layer on the target it was built for.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "unit/temp_folder.h"

namespace platform {
namespace {

TEST(LowerInPlace, MapsTheSameOnEveryTarget) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"*.OGG;*.Flac", u"*.ogg;*.flac"},
      {u"\u00C4\u00D6\u00DC\u00C9", u"\u00E4\u00F6\u00FC\u00E9"},  // Latin-1
      {u"\u0391\u03A3\u03A9", u"\u03B1\u03C3\u03C9"},              // Greek
      {u"\u0410\u042F", u"\u0430\u044F"},                          // Cyrillic
      {u"\uFF21\uFF3A", u"\uFF41\uFF5A"},                          // full-width
      {u"\u66F2.\u97F3", u"\u66F2.\u97F3"},                        // no case
      {u"\U00010400.\U0001F3B5", u"\U00010428.\U0001F3B5"},          // a pair as one code point
      {std::u16string{char16_t(0xD801)} + u"A", std::u16string{char16_t(0xD801)} + u"a"},  // a lone surrogate stays
  };
  for (const auto& c : cases) {
    std::u16string text = c.in;
    LowerInPlace(&text);
    EXPECT_EQ(text, c.out);
  }
}

TEST(IsSameFile, ComparesIdentityNotSpelling) {
  kadex::testing::TempFolder folder;
  folder.WriteFile(u"a.fix", "a");
  folder.WriteFile(u"b.fix", "b");
  EXPECT_TRUE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"a.fix")));
  EXPECT_TRUE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u".") + kPathSeparator + u"a.fix"));
  EXPECT_FALSE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"b.fix")));
  EXPECT_FALSE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"missing.fix")));
  std::filesystem::create_hard_link(folder.path() / u"a.fix", folder.path() / u"link.fix");
  EXPECT_TRUE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"link.fix")));
}

TEST(Output, TellsAPlainFileFromADevice) {
  kadex::testing::TempFolder folder;
  Output* file = CreateOutputFile(folder.Text(u"out.wav"));
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_TRUE(Write(file, "abcdef", 6));
  EXPECT_TRUE(SeekToStart(file));
  EXPECT_TRUE(Write(file, "XY", 2));
  EXPECT_TRUE(Finish(file));
  EXPECT_EQ(folder.ReadFile(u"out.wav"), "XYcdef");
#ifdef _WIN32
  Output* device = CreateOutputFile(u"NUL");
#else
  Output* device = CreateOutputFile(u"/dev/null");
#endif
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(IsRegularFile(device));
  EXPECT_TRUE(Finish(device));
}

}  // namespace
}  // namespace platform
