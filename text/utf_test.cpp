/*
 * Checks the conversions on sequences at the edges of what UTF-8 allows. Well-formed text must
 * survive the trip to UTF-16 and back, malformed bytes must be refused, and lone surrogates must
 * become U+FFFD.
 */
#include "text/utf.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(Utf8ToUtf16, DecodesWellFormedText) {
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"song.ogg", u"song.ogg"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE6\x9B\xB2.ogg", u"\u66F2.ogg"},
      {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},  // a surrogate pair
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF"},
  };
  for (const auto& c : cases) {
    std::u16string out;
    // Stops the test here on failure, since the comparisons below need a complete result.
    ASSERT_TRUE(Utf8ToUtf16(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(Utf16ToUtf8(out), c.in);
  }
}

TEST(Utf8ToUtf16, RefusesMalformedText) {
  const char* cases[] = {
      "\x80",              // continuation without a lead
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE6\x9B",          // cut short
      "a\xFF" "b",
      "\xC3(",
  };
  for (const char* c : cases) {
    std::u16string out;
    EXPECT_FALSE(Utf8ToUtf16(c, &out)) << c;
  }
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace text
