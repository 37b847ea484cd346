/*
 * Holds the extension and folder cuts to literal paths: a table for the extension rule, then
 * single calls for the length limit and the folder cut.
 */
#include "host/path_rules.h"

#include <gtest/gtest.h>

#include "text/utf.h"

namespace kadex {
namespace {

std::string Show(std::u16string_view s) { return text::Utf16ToUtf8(s); }

TEST(ExtensionOf, FollowsThePathRule) {
  const struct {
    std::u16string path;
    std::u16string extension;
  } cases[] = {
      {u"song.ogg", u".ogg"},
      {u"song.OGG", u".OGG"},  // lowering is the caller's
      {u"archive.tar.gz", u".gz"},
      {u"audio.d\\song", u""},  // the dot is in the folder
      {u"audio.d/song", u""},
      {u"song.", u"."},
      {u".ogg", u".ogg"},
      {u"music\\.ogg", u".ogg"},
      {u"C:.ogg", u".ogg"},  // a drive is set aside
      {u"C:song", u""},
      {u"C:\\a.b\\song", u""},
      {u"a.b\\c/song.mp3", u".mp3"},
      {u"a.b/c\\song", u""},
      {u"song", u""},
      {u"", u""},
      {u"\u66F2.\u97F3", u".\u97F3"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each bad row, told apart by
  // its path.
  for (const auto& c : cases) EXPECT_EQ(ExtensionOf(c.path), c.extension) << Show(c.path);
}

TEST(ExtensionOf, CountsAnExtensionOf256OrMoreAsNone) {
  const std::u16string longest = u"." + std::u16string(254, u'x');  // 255 with its dot
  // The limit leaves out the file name before the dot: this path has 4 + 255 = 259 units and still
  // passes.
  EXPECT_EQ(ExtensionOf(u"song" + longest), longest);
  // One more unit makes 256, which gives no extension at all, not one cut to 255.
  EXPECT_EQ(ExtensionOf(u"song" + longest + u"x"), u"");
  EXPECT_EQ(ExtensionOf(u"dir\\" + longest + u"x"), u"");
}

TEST(FolderOf, CutsAtTheLastSeparator) {
  EXPECT_EQ(FolderOf(u"C:\\kadex\\kadex.exe", u'\\'), u"C:\\kadex");
  EXPECT_EQ(FolderOf(u"C:/kadex/kadex.exe", u'\\'), u"C:/kadex/kadex.exe");  // only the given separator
  EXPECT_EQ(FolderOf(u"kadex.exe", u'\\'), u"kadex.exe");
  EXPECT_EQ(FolderOf(u"/opt/kadex/kadex", u'/'), u"/opt/kadex");
  // The only separator is at index 0, so nothing is left before it.
  EXPECT_EQ(FolderOf(u"/kadex", u'/'), u"");
}

}  // namespace
}  // namespace kadex
