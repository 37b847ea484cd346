/*
 * Feeds a table of argument lists to ParseCommandLine and checks the action of each, then the
 * paths and float flag where a conversion results. A last test runs the whole entry point on an
 * empty list, which ends before any plugin is touched.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "text/utf.h"

namespace kadex {
namespace {

// The rules both targets share; the '/' options of Windows and the absolute
// paths of POSIX are run end to end against the real program.
TEST(ParseCommandLine, ReadsPathsAndOptions) {
  using A = Command::Action;
  // 404 characters, which must come back uncut, as must the 408 of the default output name.
  const std::u16string long_input = std::u16string(400, u'n') + u".ogg";
  const struct {
    std::vector<std::u16string> arguments;
    A action;
    std::u16string input, output;
    bool float_request;
  } cases[] = {
      {{}, A::kNothing, u"", u"", false},
      {{u"kadex"}, A::kUsage, u"", u"", false},
      {{u"kadex", u"a", u"b", u"c", u"d"}, A::kUsage, u"", u"", false},
      {{u"kadex", u"song.ogg"}, A::kConvert, u"song.ogg", u"song.ogg.wav", false},
      {{u"kadex", u"in.mp3", u"out.wav", u"extra"}, A::kConvert, u"in.mp3", u"out.wav", false},
      {{u"kadex", u"in.mp3", u"-"}, A::kConvert, u"in.mp3", u"-", false},
      {{u"kadex", u"in.mp3", u"out.wav", u"-"}, A::kConvert, u"in.mp3", u"-", false},
      {{u"kadex", u"in.mp3", u"-", u"out.wav"}, A::kConvert, u"in.mp3", u"-", false},
      {{u"kadex", u"-", u"in.mp3"}, A::kConvert, u"in.mp3", u"-", false},
      {{u"kadex", u"-F", u"in.mp3"}, A::kConvert, u"in.mp3", u"in.mp3.wav", true},
      {{u"kadex", u"in.mp3", u"-float", u"-f"}, A::kConvert, u"in.mp3", u"in.mp3.wav", true},
      {{u"kadex", u"", u"in.mp3"}, A::kConvert, u"in.mp3", u"in.mp3.wav", false},
      {{u"kadex", u"in.mp3", u"", u"out.wav"}, A::kConvert, u"in.mp3", u"out.wav", false},
      {{u"kadex", u"-song.mp3", u"in.mp3"}, A::kConvert, u"in.mp3", u"in.mp3.wav", false},
      {{u"kadex", long_input}, A::kConvert, long_input, long_input + u".wav", false},
      {{u"kadex", u"in.mp3", u"-h"}, A::kUsage, u"", u"", false},
      {{u"kadex", u"-HELP", u"in.mp3"}, A::kUsage, u"", u"", false},
      {{u"kadex", u"--help"}, A::kNothing, u"", u"", false},
      {{u"kadex", u"-f"}, A::kNothing, u"", u"", true},
      {{u"kadex", u"-"}, A::kNothing, u"", u"-", false},
      {{u"kadex", u""}, A::kNothing, u"", u"", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make an empty argument show as [], and the cut at 20 characters keeps the long path
    // readable.
    for (const auto& a : c.arguments) shown += "[" + text::Utf16ToUtf8(a.substr(0, 20)) + "]";
    SCOPED_TRACE(shown);
    const Command command = ParseCommandLine(c.arguments);
    EXPECT_EQ(command.action, c.action);
    // The other actions can leave fields partly filled: "in.mp3 -h" returns kUsage with the input
    // already stored, though its row lists an empty one.
    if (command.action != A::kConvert) continue;
    EXPECT_EQ(command.input, c.input);
    EXPECT_EQ(command.output, c.output);
    EXPECT_EQ(command.float_request, c.float_request);
  }
}

// With no program name the size is 0, not 1, so this takes the kNothing path rather than printing
// the usage; both give status 1.
TEST(RunCommandLine, AnEmptyArgumentVectorHasNoInput) { EXPECT_EQ(RunCommandLine({}), 1); }

}  // namespace
}  // namespace kadex
