// The system layer on the target it was built for.
#include "platform/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/stdio_output.h"
#include "unit/temp_folder.h"

namespace platform {
namespace {

// Each input is lowered on a copy and compared as a whole string, so a changed length fails as
// well as a wrong letter. The pair case needs real decoding: U+10400 is the units D801 DC00 and
// must become D801 DC28, which lowering unit by unit could not find.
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

#ifdef _WIN32
// The lowering the host does without USER32 gives, for every UTF-16 unit,
// what the system's CharLowerBuffW (USER32, linked into this test alone)
// gives.
TEST(LowerInPlace, AgreesWithTheSystemsCharLowerForEveryUnit) {
  int differing = 0;
  // The counter is wider than 16 bits on purpose: a char16_t would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    wchar_t expected = static_cast<wchar_t>(unit);
    // The call takes a length rather than relying on a terminator, so unit 0 is compared like the
    // others.
    CharLowerBuffW(&expected, 1);
    std::u16string text(1, static_cast<char16_t>(unit));
    LowerInPlace(&text);
    if (text.size() != 1 || text[0] != static_cast<char16_t>(expected)) {
      ADD_FAILURE() << "U+" << std::hex << unit << ": " << std::hex << static_cast<uint32_t>(text[0]) << " against "
                    << static_cast<uint32_t>(expected);
      // ADD_FAILURE lets the test go on, so a wholly wrong mapping would report thousands of
      // units; the test stops after the twentieth.
      if (++differing == 20) return;
    }
  }
}
#endif

TEST(IsSameFile, ComparesIdentityNotSpelling) {
  kadex::testing::TempFolder folder;
  folder.WriteFile(u"a.fix", "a");
  folder.WriteFile(u"b.fix", "b");
  EXPECT_TRUE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"a.fix")));
  EXPECT_TRUE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u".") + kPathSeparator + u"a.fix"));
  EXPECT_FALSE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"b.fix")));
  // A missing file makes the answer false, not an error.
  EXPECT_FALSE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"missing.fix")));
  // A hard link is a second name for one file, so no tidying of the two path texts could make them
  // equal; only the identity the file system keeps can.
  std::filesystem::create_hard_link(folder.path() / u"a.fix", folder.path() / u"link.fix");
  EXPECT_TRUE(IsSameFile(folder.Text(u"a.fix"), folder.Text(u"link.fix")));
}

TEST(Output, TellsAPlainFileFromADevice) {
  kadex::testing::TempFolder folder;
  Output* file = CreateOutputFile(folder.Text(u"out.wav"));
  // ASSERT rather than EXPECT, because the calls below would use the null pointer.
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_FALSE(IsAppending(file));
  EXPECT_TRUE(Write(file, "abcdef", 6));
  uint64_t position = 0, size = 0;
  EXPECT_TRUE(Position(file, &position));
  EXPECT_TRUE(FileSize(file, &size));
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(size, 6u);
  // Going back overwrites without shortening: after "abcdef" the position is 6, the seek makes it
  // 0, two bytes bring it to 2, and the last four bytes stay, giving "XYcdef".
  EXPECT_TRUE(SeekTo(file, 0));
  EXPECT_TRUE(Write(file, "XY", 2));
  EXPECT_TRUE(Position(file, &position));
  EXPECT_EQ(position, 2u);
  EXPECT_TRUE(Finish(file));
  // Read only after Finish has closed the file, so nothing written can still be held back.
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

// A descriptor that appends, as a shell's >> gives it.
TEST(Output, SeesAFileOpenedForAppending) {
  kadex::testing::TempFolder folder;
  folder.WriteFile(u"log.wav", "before");
#ifdef _WIN32
  // Append access without general write access makes the system put each write at the end of the
  // file. The cast is sound because wchar_t is 16 bits wide on Windows.
  const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(folder.Text(u"log.wav").c_str()),
                                    FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // Ownership passes from the handle to the descriptor and on to the stream, so the fclose in
  // Finish closes all three and nothing else may close the handle.
  std::FILE* stream = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0), "ab");
#else
  std::FILE* stream = std::fopen(std::filesystem::path(folder.path() / u"log.wav").c_str(), "ab");
#endif
  ASSERT_NE(stream, nullptr);
  // The stream is wrapped directly because CreateOutputFile would empty the file, and the old
  // content has to survive for the last check.
  Output* out = UnbufferedOutput(stream);
  EXPECT_TRUE(IsRegularFile(out));
  EXPECT_TRUE(IsAppending(out));
  EXPECT_TRUE(Write(out, "+", 1));
  EXPECT_TRUE(Finish(out));
  EXPECT_EQ(folder.ReadFile(u"log.wav"), "before+");
}

TEST(ReadFileStart, ReadsOnlyPlainFiles) {
  kadex::testing::TempFolder folder;
  folder.WriteFile(u"long.bin", "RIFF0000WAVEfmt more bytes");
  folder.WriteFile(u"short.bin", "RIF");
  folder.WriteFile(u"empty.bin", "");
  std::filesystem::create_directory(folder.path() / u"dir.bin");
  const struct {
    std::u16string path;
    bool regular;
    uint64_t size;
    bool read;
    std::string bytes;
  } cases[] = {
      {folder.Text(u"long.bin"), true, 26, true, "RIFF0000WAVE"},
      {folder.Text(u"short.bin"), true, 3, true, "RIF"},
      {folder.Text(u"empty.bin"), true, 0, true, ""},
      {folder.Text(u"dir.bin"), false, 0, false, ""},
      {folder.Text(u"missing.bin"), false, 0, false, ""},
#ifdef _WIN32
      {u"NUL", false, 0, false, ""},
#else
      {u"/dev/null", false, 0, false, ""},
#endif
  };
  for (const auto& c : cases) {
    // With 12 bytes asked for, the 26-byte file gives its first 12 and the 3-byte file all 3. The
    // empty file still counts as read, so `read` tells of success, not of bytes being there.
    const FileStart start = ReadFileStart(c.path, 12);
    EXPECT_EQ(start.regular, c.regular);
    EXPECT_EQ(start.size, c.size);
    EXPECT_EQ(start.read, c.read);
    EXPECT_EQ(std::string(start.bytes.begin(), start.bytes.end()), c.bytes);
  }
}

// The folder's entries, hidden ones included.
size_t EntriesIn(const kadex::testing::TempFolder& folder) {
  // The iterator leaves out "." and "..", so an empty folder counts as 0.
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    (void)entry;
    ++n;
  }
  return n;
}

// Both ways of making an unpublished output: the usual one, and the hidden
// named file that POSIX falls back on where unnamed files are refused.
struct UnpublishedMaker {
  const char* name;
  Output* (*create)(const std::u16string& path);
};
const UnpublishedMaker kMakers[] = {{"usual", CreateUnpublishedOutput}, {"hidden", CreateHiddenUnpublishedOutput}};

TEST(UnpublishedOutput, TakesTheNameOnlyWhenPublished) {
  // (what stood at the name, "" for nothing; published or discarded)
  const struct {
    std::string older;
    bool publish;
  } cases[] = {{"older", true}, {"", true}, {"older", false}, {"", false}};
  for (const UnpublishedMaker& maker : kMakers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(maker.name) + (c.publish ? ", published over " : ", discarded over ") +
                   (c.older.empty() ? "nothing" : c.older));
      // A new folder for each case, so that the entry count at the end sees only what this case
      // left.
      kadex::testing::TempFolder folder;
      if (!c.older.empty()) folder.WriteFile(u"out.wav", c.older);
      Output* out = maker.create(folder.Text(u"out.wav"));
      ASSERT_NE(out, nullptr);
      EXPECT_TRUE(IsRegularFile(out));
      EXPECT_TRUE(Write(out, "newer", 5));
      EXPECT_EQ(folder.Exists(u"out.wav"), !c.older.empty()) << "unseen while it is written";
      if (c.publish) {
        // Both branches use up `out`, so Finish must not be called on it afterwards.
        EXPECT_TRUE(PublishOutput(out, folder.Text(u"out.wav")));
      } else {
        DiscardOutput(out);
      }
      // Publishing always leaves the name in place; discarding leaves it only if an older file
      // stood there. For {"", false} the folder must end up empty.
      const bool named = c.publish || !c.older.empty();
      ASSERT_EQ(folder.Exists(u"out.wav"), named);
      if (named) {
        EXPECT_EQ(folder.ReadFile(u"out.wav"), c.publish ? "newer" : c.older);
      }
      // A temporary file left behind would show here as one entry too many.
      EXPECT_EQ(EntriesIn(folder), named ? 1u : 0u) << "nothing left beside it";
    }
  }
}

TEST(UnpublishedOutput, NoneInAFolderThatIsMissing) {
  for (const UnpublishedMaker& maker : kMakers) {
    SCOPED_TRACE(maker.name);
    kadex::testing::TempFolder folder;
    // The subfolder is never created, so there is nowhere to put the new file and each maker must
    // return null.
    EXPECT_EQ(maker.create(folder.Text(u"missing") + kPathSeparator + u"out.wav"), nullptr);
  }
}

TEST(LookAtOutputName, TellsWhatStandsThere) {
  kadex::testing::TempFolder folder;
  folder.WriteFile(u"file.wav", "x");
  EXPECT_EQ(LookAtOutputName(folder.Text(u"missing.wav")).kind, OutputName::Kind::kNothing);
  const OutputName file = LookAtOutputName(folder.Text(u"file.wav"));
  EXPECT_EQ(file.kind, OutputName::Kind::kFile);
  EXPECT_TRUE(file.writable);
  EXPECT_EQ(LookAtOutputName(folder.Text(u".")).kind, OutputName::Kind::kOther);
#ifdef _WIN32
  EXPECT_EQ(LookAtOutputName(u"NUL").kind, OutputName::Kind::kOther);
#else
  EXPECT_EQ(LookAtOutputName(u"/dev/null").kind, OutputName::Kind::kOther);
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory, so the bare name is enough.
  std::filesystem::create_symlink("file.wav", folder.path() / "link.wav");
  // Making the link succeeds although its target doesn't exist; the target matters only when the
  // link is followed.
  std::filesystem::create_symlink("missing.wav", folder.path() / "dangling.wav");
  std::filesystem::create_symlink("/dev/null", folder.path() / "device.wav");
  EXPECT_EQ(LookAtOutputName(folder.Text(u"link.wav")).kind, OutputName::Kind::kLink);
  EXPECT_EQ(LookAtOutputName(folder.Text(u"dangling.wav")).kind, OutputName::Kind::kNothing);
  EXPECT_EQ(LookAtOutputName(folder.Text(u"device.wav")).kind, OutputName::Kind::kOther);
#endif
}

}  // namespace
}  // namespace platform
