// The argument handling over arbitrary argument vectors.
//
// The first input byte picks how the rest becomes arguments:
//   even: byte strings split at zero bytes, as the system hands them to
//         main, each then decoded from UTF-8 the way main does it;
//   odd:  UTF-16 units (little-endian pairs) split at zero units, as the
//         Windows start-up hands them over, surrogates unpaired or not.
// The first argument is the program's name. What ParseCommandLine makes of
// the vector is checked against a plain reading of the rules: usage for one
// or more than four arguments or any help option; otherwise the first
// non-empty non-option is the input, a lone option character sends the output
// to "-", else the second path or the input + ".wav".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "text/utf.h"

namespace {

// Well-formed UTF-8 by the byte ranges of the Unicode standard's table of
// well-formed sequences, written out independently of text::Utf8ToUtf16.
bool IsWellFormedUtf8(std::string_view s) {
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = at(i);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= s.size()) return false;  // cut short
    if (at(i + 1) < lo || at(i + 1) > hi) return false;
    for (size_t k = 2; k <= need; ++k)
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    i += need + 1;
  }
  return true;
}

bool HasUnpairedSurrogate(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

bool IsOption(const std::u16string& a) { return !a.empty() && platform::IsOptionLead(a[0]); }
bool IsOptionLetter(const std::u16string& a, char16_t lower) {
  return IsOption(a) && a.size() >= 2 && (a[1] == lower || a[1] == lower - (u'a' - u'A'));
}

void CheckParse(const std::vector<std::u16string>& args) {
  using Action = kadex::Command::Action;
  const kadex::Command c = kadex::ParseCommandLine(args);
  const std::string shown = [&] {
    std::string s = std::to_string(args.size()) + " arguments:";
    for (const auto& a : args) s += " [" + fuzz::Hex(a) + "]";
    return s;
  }();

  if (args.empty()) {
    FUZZ_CHECK(c.action == Action::kNothing, shown);
    return;
  }
  bool help = false, dash = false, float_request = false;
  std::vector<std::u16string> paths;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    if (IsOption(a)) {
      if (a.size() == 1) dash = true;
      if (IsOptionLetter(a, u'h')) help = true;
      if (IsOptionLetter(a, u'f')) float_request = true;
    } else if (!a.empty()) {
      paths.push_back(a);
    }
  }
  if (args.size() == 1 || args.size() > 4 || help) {
    FUZZ_CHECK(c.action == Action::kUsage, shown);
    return;
  }
  if (paths.empty()) {
    FUZZ_CHECK(c.action == Action::kNothing, shown);
    return;
  }
  FUZZ_CHECK(c.action == Action::kConvert, shown);
  FUZZ_CHECK(!c.input.empty(), shown);
  FUZZ_CHECK(c.input == paths[0], shown);
  const std::u16string output = dash ? u"-" : paths.size() >= 2 ? paths[1] : paths[0] + u".wav";
  FUZZ_CHECK(c.output == output, shown + "\n  output [" + fuzz::Hex(c.output) + "]");
  FUZZ_CHECK(c.float_request == float_request, shown);
  // Whatever the rules: the output is "-", one of the arguments, or the
  // input with ".wav" appended, and never cut.
  bool is_argument = false;
  for (size_t i = 1; i < args.size(); ++i) is_argument |= c.output == args[i];
  FUZZ_CHECK(c.output == u"-" || is_argument || c.output == c.input + u".wav", shown);
}

std::vector<std::string> SplitBytes(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  return pieces;
}

std::vector<std::u16string> SplitUnits(const uint8_t* data, size_t size) {
  std::vector<std::u16string> pieces(1);
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(unit);
    }
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::KeepReportChannel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    CheckParse({});
    return 0;
  }
  if ((data[0] & 1) != 0) {
    CheckParse(SplitUnits(data + 1, size - 1));
    return 0;
  }
  // As main does it: the name is not looked at, every other argument must
  // be UTF-8 or the run is refused.
  const std::vector<std::string> argv = SplitBytes(data + 1, size - 1);
  std::vector<std::u16string> args(1);
  bool all_valid = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::u16string decoded;
    const bool ok = text::Utf8ToUtf16(argv[i], &decoded);
    FUZZ_CHECK(ok == IsWellFormedUtf8(argv[i]), "argument bytes [" + fuzz::Hex(argv[i]) + "]");
    if (ok) {
      FUZZ_CHECK(!HasUnpairedSurrogate(decoded), fuzz::Hex(argv[i]));
      FUZZ_CHECK(text::Utf16ToUtf8(decoded) == argv[i], "round trip of [" + fuzz::Hex(argv[i]) + "]");
    }
    all_valid &= ok;
    args.push_back(std::move(decoded));
  }
  if (all_valid) CheckParse(args);
  return 0;
}
