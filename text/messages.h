// Every text kadex shows, in one place. All of them go to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace messages {

inline void AppendUnsigned(std::u16string* out, uint64_t value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615.
  char16_t digits[20];
  size_t n = 0;
  // The loop body runs before the test, so zero still gives one digit. Digits come out lowest
  // first: 120 is stored as 0, 2, 1 and then appended from the back.
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out->push_back(digits[--n]);
}

// For -2147483648 the cast wraps to 2^64 - 2147483648, and subtracting that from zero gives
// 2147483648, which follows the minus sign.
inline void AppendDecimal(std::u16string* out, int32_t value) {
  if (value < 0) out->push_back(u'-');
  // Through unsigned arithmetic, so the most negative value has a magnitude.
  AppendUnsigned(out, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
}

inline constexpr std::u16string_view kVersion = u"Ver.0.8 Unicode";

// Usage, in three messages, then the plugin listing.
inline std::u16string Usage() {
  std::u16string m = u"kadex ";
  m += kVersion;
  m += u"\n使い方:kadex [-f] 入力ファイル [出力wavファイル] \n\n";
  return m;
}
inline constexpr std::u16string_view kUsageFloat = u"\t-f:float出力を要求\n";
inline constexpr std::u16string_view kUsageStdout = u"\t出力wavファイルに-を指定するとstdoutに出力\n";
inline constexpr std::u16string_view kListingHeader = u"プラグイン>対応拡張子\n";
// For example 1, "a" and "*.ogg" give "[1]a>*.ogg" and a newline.
inline std::u16string ListingLine(int32_t number, std::u16string_view name, std::u16string_view extensions) {
  std::u16string m = u"[";
  AppendDecimal(&m, number);
  m += u"]";
  m += name;
  m += u">";
  m += extensions;
  m += u"\n";
  return m;
}
inline constexpr std::u16string_view kNoPluginsInstalled = u"\n[エラー]：対応するプラグインが見つかりません。\n";

// The conversion's report.
inline std::u16string PluginChosen(std::u16string_view name, std::u16string_view summary) {
  std::u16string m = u"適合プラグイン>";
  m += name;
  m += u"\n概要>";
  m += summary;
  m += u"\n";
  return m;
}
// For 44100, 2 and 16 the line ends in "44100hz, 2ch, 16 bit", and the second newline leaves an
// empty line after it.
inline std::u16string OutputFormat(int32_t sample_rate, int32_t channels, int32_t bits) {
  std::u16string m = u"出力フォーマット=";
  AppendDecimal(&m, sample_rate);
  m += u"hz, ";
  AppendDecimal(&m, channels);
  m += u"ch, ";
  AppendDecimal(&m, bits);
  m += u" bit\n\n";
  return m;
}
inline std::u16string Decoding(std::u16string_view input, std::u16string_view output) {
  std::u16string m = u"デコード ";
  m += input;
  m += u">";
  m += output;
  m += u"\n";
  return m;
}
// Rewrites `out` in place, so the progress of every block reuses one buffer.
inline void Progress(uint64_t total, std::u16string* out) {
  // Assigning replaces the previous text, so the caller can pass the same string each time without
  // clearing it.
  out->assign(u"デコード>");
  AppendUnsigned(out, total);
  // The carriage return moves a terminal back to the start of the line without starting a new one,
  // so the next progress text overwrites this one. A shorter text would leave the end of a longer
  // one showing.
  out->append(u" bytes\r");
}
// The leading newline steps off the progress line, which ends without one; kWriteFailed and
// kPluginFault start the same way.
inline constexpr std::u16string_view kDone = u"\nおわり\n";

// Failures.
inline constexpr std::u16string_view kNoMatchingPlugin = u"適合プラグインがありません。";
inline constexpr std::u16string_view kSameFile = u"入力ファイルと出力ファイルが同じです\n";
inline constexpr std::u16string_view kNotReplacingNonWav = u"出力ファイルがwavファイルではないため上書きしません\n";
inline constexpr std::u16string_view kCannotCreateOutput = u"出力ファイル生成エラー\n";
inline constexpr std::u16string_view kOpenFailed = u"プラグインオープンエラー\n";
inline constexpr std::u16string_view kBufferFailed = u"バッファ確保エラー\n";
inline constexpr std::u16string_view kWriteFailed = u"\n出力ファイル書き込みエラー\n";
inline constexpr std::u16string_view kPluginFault = u"\nプラグインデコードエラー\n";
inline constexpr std::u16string_view kErrorTrailer = u"\nエラー終了です。\n";
inline constexpr std::u16string_view kInvalidUtf8Argument = u"引数が正しいUTF-8ではありません\n";

}  // namespace messages
