/*
 * Checks the helpers the decoder plugins share, from text conversion and file opening to the
 * stream kept in StreamInfo, the fault signals, the sample helpers and the filled function table,
 * along with the 16-bit rounding of round_to_16.h. Several tests run a table of inputs and exact
 * expected results, through the C function and, where there is one, through its C++ wrapper or
 * whole-block form, so that both must agree. Each test builds its own state, so their order
 * doesn't matter. Outputs are often preset to wrong values first, which shows that the helper
 * itself wrote them.
 */
#include "plugin_support.h"
#include "round_to_16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "unit/temp_folder.h"

namespace {

// Copies unit by unit without recoding, so unpaired surrogates reach the function under test
// unchanged. The copy is needed because KadexChar is wchar_t on Windows, a type of its own even
// where it is as wide as char16_t.
std::basic_string<KadexChar> Host(const std::u16string& text) { return {text.begin(), text.end()}; }

TEST(PluginSupportText, SpellsTheHostsTextInUtf8AfterThePrefix) {
  const struct {
    const char* prefix;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"", u"", ""},
      {"file:", u"a:b.m4a", "file:a:b.m4a"},
      {"", u"\u00E9\u66F2.ogg", "\xC3\xA9\xE6\x9B\xB2.ogg"},
      {"", u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},  // a surrogate pair
      {"", u"\uFFFF\U0010FFFF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates: alone, at the end, and a low one before a high.
      {"", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
      {"", std::u16string(u"a") + char16_t(0xDBFF), "a\xEF\xBF\xBD"},
      {"", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // For U+1F3B5 the units are D83C DFB5: 0x10000 + (0x3C << 10) + 0x3B5 gives 0x1F3B5, which takes
  // four bytes. In the last case the high surrogate is followed by the terminator, not a low one,
  // so each unit becomes U+FFFD by itself, three bytes apiece.
  for (const auto& c : cases) {
    const auto in = Host(c.in);
    char* out = KadexUtf8WithPrefix(c.prefix, in.c_str());
    // Stops the test here on null, since building a std::string from it would be undefined.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.out);
    std::free(out);
    // Utf16ToUtf8 passes an empty prefix itself, so only the cases without one have the same
    // expected text.
    if (*c.prefix == 0) {
      EXPECT_EQ(kadex_plugin::Utf16ToUtf8(in.c_str()), c.out);
    }
  }
}

TEST(PluginSupportText, LiteralsAreTheHostsText) {
  const KadexChar* text = KADEX_TEXT("*.ogg");
  EXPECT_EQ(std::basic_string<KadexChar>(text), Host(u"*.ogg"));
  EXPECT_EQ(kadex_plugin::Ascii16("libFLAC 1.4.2"), Host(u"libFLAC 1.4.2"));
}

TEST(PluginSupportInput, OpensTheNameTheHostPasses) {
  kadex::testing::TempFolder folder;
  // Mixes characters of three, four and two UTF-8 bytes, the four-byte one a surrogate pair, so a
  // path narrowed or cut anywhere on the way would miss the file.
  const std::u16string name = u"\u66F2 \U0001F3B5 \u00E9.ogg";
  folder.WriteFile(name, "OggS and more");
  const auto path = Host(folder.Text(name));

  std::FILE* file = KadexOpenFile(path.c_str());
  ASSERT_NE(file, nullptr);
  char head[4] = {};
  EXPECT_EQ(std::fread(head, 1, 4, file), 4u);
  EXPECT_EQ(std::string(head, 4), "OggS");
  EXPECT_EQ(KadexSeekFile(file, 0, SEEK_END), 0);
  // The 13 bytes written above; the position comes from the seek to the end, not from the four
  // bytes read.
  EXPECT_EQ(KadexTellFile(file), 13);
  std::fclose(file);

  const int fd = KadexOpenDescriptor(path.c_str());
  EXPECT_GE(fd, 0);
  // Closed only if it opened, so that a failure above still lets the missing-file checks run.
  if (fd >= 0) KadexCloseDescriptor(fd);

  const auto missing = Host(folder.Text(u"\u66F2.ogg"));
  EXPECT_EQ(KadexOpenFile(missing.c_str()), nullptr);
  EXPECT_EQ(KadexOpenDescriptor(missing.c_str()), -1);
}

// The counter belongs to the test and outlives the stream, so it can still be read after the
// stream is deleted.
struct Stream {
  int* deletes;
};

// Counts before deleting, because the pointer to the counter is inside the stream.
void DeleteStream(Stream* stream) {
  ++*stream->deletes;
  delete stream;
}

TEST(PluginSupportStream, OpenedKeepsTheStreamAndCloseFreesItOnce) {
  StreamInfo info{};
  // Neither field starts out clear, so the null and 0 expected below must come from KadexOpened.
  info.DataBytes = 7;
  info.DataPointer = &info;
  int deletes = 0;
  Stream* stream = new Stream{&deletes};
  EXPECT_EQ(KadexOpened(&info, stream, 6, -32, 48000, 4096), 1);
  EXPECT_EQ(info.Channels, 6);
  EXPECT_EQ(info.Bits, -32);
  EXPECT_EQ(info.SampleRate, 48000);
  EXPECT_EQ(info.BufferBytes, 4096u);
  EXPECT_EQ(info.DataPointer, nullptr);
  EXPECT_EQ(info.DataBytes, 0u);
  EXPECT_EQ(kadex_plugin::StreamOf<Stream>(&info), stream);

  const auto close = kadex_plugin::Close<Stream, DeleteStream>;
  EXPECT_EQ(close(&info), 1);
  EXPECT_EQ(deletes, 1);
  // This null is what makes a second Close return 0 without calling DeleteStream again on freed
  // memory.
  EXPECT_EQ(KadexStreamOf(&info), nullptr);
  // A second Close finds no stream.
  EXPECT_EQ(close(&info), 0);
  EXPECT_EQ(deletes, 1);
}

TEST(PluginSupportFault, EachModeReportsAFaultTheHostSees) {
  // In 32 bits only 0xFFFFFFFF is greater than the last size here, so the test pins the fault
  // count to that value.
  for (const uint32_t buffer_bytes : {1u, 65536u, 0xFFFFFFFEu}) {
    int32_t end = 0;
    EXPECT_GT(KadexHostBufferFault(&end), buffer_bytes);
    EXPECT_NE(end, 0);
  }
  StreamInfo info{};
  unsigned char block[4];
  // Starts as a valid block, so the null pointer afterwards shows that the call replaced it.
  info.DataPointer = block;
  info.DataBytes = sizeof block;
  int32_t end = 0;
  KadexBlockFault(&info, &end);
  EXPECT_EQ(info.DataPointer, nullptr);
  EXPECT_NE(info.DataBytes, 0u);
  EXPECT_NE(end, 0);
}

TEST(PluginSupportSamples, ClampsFloatsToTheUnitRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in, out;
  } cases[] = {
      {0.0f, 0.0f}, {0.5f, 0.5f}, {-1.0f, -1.0f}, {1.0f, 1.0f}, {1.0001f, 1.0f},
      {-3.5f, -1.0f}, {inf, 1.0f}, {-inf, -1.0f}, {std::nanf(""), 0.0f},
  };
  // Gathers the same inputs for the in-place version, which must give the same results as the
  // calls one by one.
  std::vector<float> block;
  for (const auto& c : cases) {
    EXPECT_EQ(KadexClampUnit(c.in), c.out) << c.in;
    block.push_back(c.in);
  }
  KadexClampUnitSamples(block.data(), block.size());
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], cases[i].out) << cases[i].in;
}

// The speakers of each channel count in Vorbis order (as the Vorbis I
// format document lays them out, 4.3.9) and in the order of a WAV file without a channel
// mask, whose speakers come in the order of their mask bits.
TEST(PluginSupportSamples, PutsVorbisChannelsInWavOrder) {
  // In each pair the first list is the source order, the second the expected one. With six
  // channels LFE moves from place 5 to place 3, which is the 5 at index 3 of that count's row in
  // kWavOrder. Counts 1, 2 and 4 must come back unchanged.
  const std::map<int, std::pair<std::vector<std::string>, std::vector<std::string>>> layouts = {
      {1, {{"C"}, {"C"}}},
      {2, {{"FL", "FR"}, {"FL", "FR"}}},
      {3, {{"FL", "C", "FR"}, {"FL", "FR", "C"}}},
      {4, {{"FL", "FR", "RL", "RR"}, {"FL", "FR", "RL", "RR"}}},
      {5, {{"FL", "C", "FR", "RL", "RR"}, {"FL", "FR", "C", "RL", "RR"}}},
      {6, {{"FL", "C", "FR", "RL", "RR", "LFE"}, {"FL", "FR", "C", "LFE", "RL", "RR"}}},
      {7, {{"FL", "C", "FR", "SL", "SR", "RC", "LFE"}, {"FL", "FR", "C", "LFE", "RC", "SL", "SR"}}},
      {8, {{"FL", "C", "FR", "SL", "SR", "RL", "RR", "LFE"}, {"FL", "FR", "C", "LFE", "RL", "RR", "SL", "SR"}}},
  };
  const std::vector<std::string> speakers = {"FL", "FR", "C", "LFE", "RL", "RR", "RC", "SL", "SR"};
  // The speaker's index is at most 8, so steps of 16 keep the frames apart: RL in frame 2 is 32 +
  // 4 = 36. A sample taken from the wrong channel or the wrong frame therefore shows.
  auto code = [&](const std::string& speaker, size_t frame) {
    return static_cast<unsigned char>(16 * frame + (std::find(speakers.begin(), speakers.end(), speaker) - speakers.begin()));
  };
  for (const auto& [channels, orders] : layouts) {
    // Eight channels of 4 bytes fill the function's 32-byte frame copy exactly, the largest frame
    // it can hold.
    for (const size_t sample_bytes : {size_t{2}, size_t{4}}) {
      const size_t frames = 3;
      // Each sample's bytes all carry its speaker and frame.
      std::vector<unsigned char> samples, expected;
      for (size_t f = 0; f < frames; ++f) {
        for (const auto& s : orders.first) samples.insert(samples.end(), sample_bytes, code(s, f));
        for (const auto& s : orders.second) expected.insert(expected.end(), sample_bytes, code(s, f));
      }
      KadexVorbisOrderToWav(samples.data(), frames, channels, sample_bytes);
      EXPECT_EQ(samples, expected) << channels << " channels, " << sample_bytes << "-byte samples";
    }
  }
  // Past eight channels no order is defined: the samples stay as they are.
  std::vector<unsigned char> nine(9 * 2 * 2);
  // All 36 bytes differ, so any move would show.
  for (size_t i = 0; i < nine.size(); ++i) nine[i] = static_cast<unsigned char>(i);
  const auto before = nine;
  KadexVorbisOrderToWav(nine.data(), 2, 9, 2);
  EXPECT_EQ(nine, before);
}

// These five only need the signatures of the table's members: the export test compares their
// addresses and doesn't call them.
const KadexChar* KADEX_CALL Summary() { return KADEX_TEXT("summary"); }
const KadexChar* KADEX_CALL Extensions() { return KADEX_TEXT("*.x"); }
int32_t KADEX_CALL Open(const KadexChar*, StreamInfo*) { return 0; }
uint32_t KADEX_CALL Decode(void*, StreamInfo*, int32_t*) { return 0; }
int32_t KADEX_CALL Close(StreamInfo*) { return 0; }

// Each value nine times: eight rounded at once where SSE2 is there, the
// ninth one by one, and both must give the rule's result.
TEST(PluginSupportSamples, RoundsFloatsTo16BitsByEachRule) {
  const float inf = std::numeric_limits<float>::infinity();
  // The expected values are the input times 32768, rounded with ties to even, so 1.5 gives 2 and
  // -2.5 gives -2. The three rules differ only for NaN and for values that reach 2^31 or more once
  // scaled.
  const struct {
    float in;
    int16_t clip_first;
    int16_t clip_nan_high;
    int16_t round_first;
  } cases[] = {
      {0.0f, 0, 0, 0},
      {0.5f / 32768, 0, 0, 0},  // half way: to even
      {1.5f / 32768, 2, 2, 2},
      {-2.5f / 32768, -2, -2, -2},
      {1000.4f / 32768, 1000, 1000, 1000},
      {-1000.6f / 32768, -1001, -1001, -1001},
      {32767.5f / 32768, 32767, 32767, 32767},  // rounds up to 32768, clipped
      {1.0f, 32767, 32767, 32767},
      {-1.0f, -32768, -32768, -32768},
      {3.0f, 32767, 32767, 32767},
      {-3.0f, -32768, -32768, -32768},
      {-65536.0f, -32768, -32768, -32768},  // -2^31 once scaled: the least integer, which fits
      {65536.0f, 32767, 32767, -32768},     // 2^31 once scaled: past the integer
      {inf, 32767, 32767, -32768},
      {-inf, -32768, -32768, -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0, 32767, -32768},
  };
  // The rule comes in as the type of an empty argument, because it has to be a template argument
  // of RoundChannelTo16. The result is put together low byte first whatever the machine's own
  // order: 0x17 0xFC is 0xFC17, which as int16_t is -1001.
  const auto round = [](auto rule, const float* in, int16_t* out) {
    unsigned char bytes[18];
    kadex_round::RoundChannelTo16<decltype(rule)::value>(reinterpret_cast<const unsigned char*>(in), sizeof(float),
                                                         bytes, 2, 9);
    for (int i = 0; i < 9; ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  };
  using kadex_round::Rule;
  for (const auto& c : cases) {
    float in[9];
    std::fill(std::begin(in), std::end(in), c.in);
    int16_t clip_first[9];
    int16_t clip_nan_high[9];
    int16_t round_first[9];
    round(std::integral_constant<Rule, Rule::kClipFirst>(), in, clip_first);
    round(std::integral_constant<Rule, Rule::kClipNanHigh>(), in, clip_nan_high);
    round(std::integral_constant<Rule, Rule::kRoundFirst>(), in, round_first);
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(clip_first[i], c.clip_first) << c.in << " at " << i;
      EXPECT_EQ(clip_nan_high[i], c.clip_nan_high) << c.in << " at " << i;
      EXPECT_EQ(round_first[i], c.round_first) << c.in << " at " << i;
    }
  }
}

TEST(PluginSupportExport, FillsTheHostsTableOnceTheStringsAreBuilt) {
  int sentinel = 0;
  // The reserved pointers are set on purpose: the whole table is copied, so they come out null
  // only if they are cleared after the copy.
  const DecoderModule functions = {Summary, Extensions, Open, Decode, Close, {&sentinel, &sentinel}};
  EXPECT_EQ(KadexFillModule(nullptr, &functions), 0);

  DecoderModule module;
  // Filled with a nonzero pattern, so a member left unwritten can't pass for null.
  std::memset(&module, 0xA5, sizeof module);
  EXPECT_EQ(kadex_plugin::FillModule(&module, functions), 1);
  EXPECT_EQ(module.GetSummary, Summary);
  EXPECT_EQ(module.GetExtensions, Extensions);
  EXPECT_EQ(module.Open, Open);
  EXPECT_EQ(module.Decode, Decode);
  EXPECT_EQ(module.Close, Close);
  EXPECT_EQ(module.Reserved[0], nullptr);
  EXPECT_EQ(module.Reserved[1], nullptr);

  int described = 0;
  std::memset(&module, 0, sizeof module);
  EXPECT_EQ(kadex_plugin::FillModule(&module, functions, [&] { ++described; }), 1);
  EXPECT_EQ(described, 1);
  EXPECT_EQ(module.Decode, Decode);
  EXPECT_EQ(kadex_plugin::FillModule(nullptr, functions, [&] { ++described; }), 0);
  // Still 1: a null module is refused before the strings are built.
  EXPECT_EQ(described, 1);
  // Out of memory for the strings: the plugin is passed over.
  EXPECT_EQ(kadex_plugin::FillModule(&module, functions, [] { throw std::bad_alloc(); }), 0);
}

}  // namespace
