// The conversion run driven in-process by a plugin made of test functions.
#include "convert/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "convert/wav_header.h"
#include "unit/temp_folder.h"

namespace kadex {
namespace {

// Packs each value's bit pattern low byte first, the layout ClampFloatSamples reads, whatever the
// host's own byte order. 1.0f is 0x3F800000 and becomes 00 00 80 3F.
std::string Floats(std::initializer_list<float> values) {
  std::string bytes;
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
  }
  return bytes;
}

// Takes bit patterns instead of floats, so that a NaN's sign and payload reach the bytes exactly.
// It also spells out the 4-byte size fields of a header.
std::string Bits32(std::initializer_list<uint32_t> values) {
  std::string bytes;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  return bytes;
}

TEST(ClampFloatSamples, ClampsInPlaceAndKeepsNaNsAndTrailingBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::string in, out;
  } cases[] = {
      {Floats({1.5f, -2.0f, 0.5f, inf, -inf}), Floats({1.0f, -1.0f, 0.5f, 1.0f, -1.0f})},
      {Floats({1.0f, -1.0f, 0.0f, -0.0f, 1e-45f}), Floats({1.0f, -1.0f, 0.0f, -0.0f, 1e-45f})},
      {Floats({1.0000001f, -1.0000001f, 3e38f}), Floats({1.0f, -1.0f, 1.0f})},
      // NaNs of either sign and any payload, bit for bit.
      {Bits32({0x7FC00000, 0x7F800001, 0xFFC00123, 0x7FFFFFFF}), Bits32({0x7FC00000, 0x7F800001, 0xFFC00123, 0x7FFFFFFF})},
      // 10 bytes: two values clamped, the last two bytes untouched.
      {Floats({2.0f, -3.0f}) + std::string("\x00\x7F", 2), Floats({1.0f, -1.0f}) + std::string("\x00\x7F", 2)},
      {"\xFF\xFF\x7F", "\xFF\xFF\x7F"},
  };
  for (const auto& c : cases) {
    std::string block = c.in;
    ClampFloatSamples(reinterpret_cast<uint8_t*>(block.data()), block.size());
    // Comparing bytes tells -0.0 from 0.0 and one NaN from another, which comparing floats would
    // not.
    EXPECT_EQ(block, c.out);
  }
}

// What the test plugin does and what it saw.
struct Script {
  // 0 makes Open fail before it fills in the StreamInfo.
  int32_t open_result = 1;
  int32_t channels = 2, bits = 16, rate = 44100;
  // Nonzero selects host-buffer mode, 0 plugin-block mode. In host-buffer mode it must be at least
  // the largest block's size, since Decode copies a block whole without checking.
  uint32_t buffer_bytes = 64;
  std::vector<std::string> blocks;  // one per Decode; the last sets the end flag
  uint32_t count_override = 0;      // host-buffer mode: returned instead, when nonzero
  bool null_block = false;          // plugin-block mode: null DataPointer, nonzero DataBytes
  int32_t buffer_bytes_after_open = -1;  // written into BufferBytes by each Decode when >= 0

  // The plugin's functions in the order they were called, apart from Extensions, which logs
  // nothing.
  std::vector<std::string> calls;
  std::vector<const void*> buffers;  // the buffer argument of each Decode
  // Starts at a value that is neither request (0 or -32), so a test can tell that Open really ran.
  int32_t bits_at_open = 99;
  std::string block;  // plugin-block mode: the block handed out last
  size_t next = 0;
};
// The plugin's functions get no argument that leads back to the test, so they find its Script
// through this pointer. SetUp must set it before a run.
Script* script;

const KadexChar* KADEX_CALL Summary() {
  script->calls.push_back("summary");
  static const KadexChar text[] = {'t', 'e', 's', 't', 0};
  return text;
}
const KadexChar* KADEX_CALL Extensions() {
  static const KadexChar text[] = {0};
  return text;
}
int32_t KADEX_CALL Open(const KadexChar*, StreamInfo* info) {
  script->calls.push_back("open");
  // Read before the assignment below replaces it: on entry Bits holds the host's request, on
  // return the plugin's answer.
  script->bits_at_open = info->Bits;
  if (script->open_result == 0) return 0;
  info->Channels = script->channels;
  info->Bits = script->bits;
  info->SampleRate = script->rate;
  info->BufferBytes = script->buffer_bytes;
  return script->open_result;
}
uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  script->calls.push_back("decode");
  script->buffers.push_back(buffer);
  const std::string& data = script->blocks[script->next++];
  // The end flag arrives together with the last block, so the host has to write that block before
  // it stops.
  if (script->next == script->blocks.size()) *end = 1;
  if (script->buffer_bytes_after_open >= 0) info->BufferBytes = static_cast<uint32_t>(script->buffer_bytes_after_open);
  // The mode comes from the script and not from info->BufferBytes, which the line above may just
  // have changed.
  if (script->buffer_bytes != 0) {
    std::memcpy(buffer, data.data(), data.size());
    // An override changes the reported count and nothing else; the bytes copied are still the
    // block's own.
    return script->count_override != 0 ? script->count_override : static_cast<uint32_t>(data.size());
  }
  // The host gets a copy that it may clamp in place, which leaves script->blocks as the test wrote
  // it.
  script->block = data;
  info->DataPointer = script->null_block ? nullptr : script->block.data();
  info->DataBytes = static_cast<uint32_t>(data.size());
  return 12345;  // ignored in this mode
}
int32_t KADEX_CALL Close(StreamInfo*) {
  script->calls.push_back("close");
  return 1;
}

const DecoderModule kModule = {Summary, Extensions, Open, Decode, Close, {nullptr, nullptr}};

class ConversionTest : public ::testing::Test {
 protected:
  // Tests that start over assign a new Script to s. The object stays the same one, so this pointer
  // remains valid.
  void SetUp() override { script = &s; }
  bool Run(bool float_request = false) {
    return ConvertWithPlugin(kModule, u"test.plugin", input, output, float_request);
  }
  // The whole expected log of a run whose Open succeeded: Calls(1) is open, summary, decode,
  // close. Comparing against it also proves that Close came last and once.
  std::vector<std::string> Calls(size_t decodes) {
    std::vector<std::string> calls = {"open", "summary"};
    calls.insert(calls.end(), decodes, "decode");
    calls.push_back("close");
    return calls;
  }
  // Needs an output of at least 44 bytes: substr throws when the file is shorter than the header.
  std::string Data() { return folder.ReadFile(u"out.wav").substr(kWavHeaderBytes); }

  Script s;
  // Declared before input and output, whose initializers use it; members are initialized in order
  // of declaration.
  testing::TempFolder folder;
  std::u16string input = folder.Text(u"in.fix");
  std::u16string output = folder.Text(u"out.wav");
};

TEST_F(ConversionTest, HostBufferModeWritesEachBlockFromTheSameBuffer) {
  // The empty block in the middle shows that a count of 0 without the end flag doesn't end the
  // run.
  s.blocks = {"abcd", "", "efghij"};
  ASSERT_TRUE(Run());
  EXPECT_EQ(s.calls, Calls(3));
  const std::string wav = folder.ReadFile(u"out.wav");
  ASSERT_EQ(wav.size(), kWavHeaderBytes + 10);
  EXPECT_EQ(wav.substr(kWavHeaderBytes), "abcdefghij");
  EXPECT_EQ(wav.substr(wav_field::kRiffSize, 4), std::string("\x2E\0\0\0", 4));  // 10 + 36
  EXPECT_EQ(wav.substr(wav_field::kDataSize, 4), std::string("\x0A\0\0\0", 4));
  ASSERT_EQ(s.buffers.size(), 3u);
  EXPECT_NE(s.buffers[0], nullptr);
  EXPECT_EQ(s.buffers[1], s.buffers[0]);
  EXPECT_EQ(s.buffers[2], s.buffers[0]);
}

TEST_F(ConversionTest, PluginBlockModePassesThePreviousBlockBack) {
  s.buffer_bytes = 0;
  s.blocks = {"one", "two", "three"};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Data(), "onetwothree");
  ASSERT_EQ(s.buffers.size(), 3u);
  // The first Decode has no earlier block to get back, so its buffer argument is null.
  EXPECT_EQ(s.buffers[0], nullptr);
  EXPECT_NE(s.buffers[1], nullptr);
  EXPECT_EQ(s.buffers[2], s.buffers[1]);  // the same storage, handed out again
}

// With the header's 44 bytes, the first block ends at 4095 and the next at 4096; the following
// three end at 4096, 8191 and 8192.
TEST_F(ConversionTest, BlocksOfEverySizeArriveWholeAndInOrder) {
  // Sizes around the page boundaries of the stream, whose samples start at
  // byte 44: to just short of, onto and past a boundary, empty blocks,
  // single bytes and several pages at once.
  const size_t sizes[] = {4051, 1, 0, 4095, 1, 4096, 4097, 65536, 0, 3, 8192 + kWavHeaderBytes, 100, 7};
  // 70000 leaves room for the largest block, 65536 bytes, which Decode copies in one go.
  for (const uint32_t buffer_bytes : {uint32_t{70000}, uint32_t{0}}) {
    SCOPED_TRACE(buffer_bytes == 0 ? "plugin blocks" : "host buffer");
    Script fresh;
    s = fresh;
    s.buffer_bytes = buffer_bytes;
    std::string expected;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string block;
      // Blocks start with different values and neighbouring bytes differ, so blocks swapped or
      // shifted would show.
      for (size_t j = 0; j < sizes[i]; ++j) block.push_back(static_cast<char>(i * 37 + j * 11));
      expected += block;
      s.blocks.push_back(block);
    }
    ASSERT_TRUE(Run());
    EXPECT_EQ(s.calls, Calls(std::size(sizes)));
    const std::string wav = folder.ReadFile(u"out.wav");
    ASSERT_EQ(wav.size(), kWavHeaderBytes + expected.size());
    // A plain true or false keeps a failure from printing two strings of some 90,000 bytes.
    EXPECT_TRUE(wav.substr(kWavHeaderBytes) == expected);
    EXPECT_EQ(wav.substr(wav_field::kDataSize, 4), Bits32({static_cast<uint32_t>(expected.size())}));
  }
}

TEST_F(ConversionTest, FloatsAreClampedInThePluginsOwnBlock) {
  s.buffer_bytes = 0;
  s.bits = -32;
  s.blocks = {Floats({2.0f, 0.25f}) + "\x01\x02"};
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(s.bits_at_open, -32);
  const std::string clamped = Floats({1.0f, 0.25f}) + "\x01\x02";
  EXPECT_EQ(Data(), clamped);
  EXPECT_EQ(s.block, clamped) << "clamped in place";
}

TEST_F(ConversionTest, FloatRequestAnsweredWithIntegersIsNotClamped) {
  s.bits = 16;
  // Read as 16-bit samples these bytes are 0 and 0x4000. Clamping them as a float would turn them
  // into other samples.
  s.blocks = {Floats({2.0f})};
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(s.bits_at_open, -32);
  EXPECT_EQ(Data(), Floats({2.0f}));
}

TEST_F(ConversionTest, IntegerRequestAsksWithBitsZero) {
  // A single empty block sets the end flag on the first Decode, so the output is a header and
  // nothing more.
  s.blocks = {""};
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(s.bits_at_open, 0);
  EXPECT_EQ(folder.ReadFile(u"out.wav").size(), kWavHeaderBytes);
}

TEST_F(ConversionTest, BufferBytesIsReadOnceAfterOpen) {
  s.blocks = {"abcd", "efgh"};
  s.buffer_bytes_after_open = 0;  // would switch to DataPointer, which is null
  ASSERT_TRUE(Run());
  EXPECT_EQ(Data(), "abcdefgh");
}

TEST_F(ConversionTest, PluginFaultsEndTheRunWithoutOutput) {
  const struct {
    const char* name;
    uint32_t buffer_bytes;
    uint32_t count_override;
    bool null_block;
  } cases[] = {
      {"count past the host buffer", 64, 65, false},
      {"null block with a length", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script fresh;
    s = fresh;
    s.buffer_bytes = c.buffer_bytes;
    s.count_override = c.count_override;
    s.null_block = c.null_block;
    // Two more blocks are ready after the faulty one, so a host that went on decoding would show
    // up in the log.
    s.blocks = {"abcd", "efgh", "ijkl"};
    EXPECT_FALSE(Run());
    EXPECT_EQ(s.calls, Calls(1)) << "no Decode after the fault; Close once";
    EXPECT_FALSE(folder.Exists(u"out.wav"));
  }
}

TEST_F(ConversionTest, FailedOpenKeepsTheOlderOutputAndNeverCloses) {
  // The length is given because of the zero bytes inside. The file starts as a WAV does, so its
  // kind is no reason to refuse it: it survives because Open failed.
  const std::string old("RIFF\x24\0\0\0WAVE an older WAV", 25);
  folder.WriteFile(u"out.wav", old);
  s.open_result = 0;
  EXPECT_FALSE(Run());
  EXPECT_EQ(s.calls, std::vector<std::string>{"open"});
  EXPECT_EQ(folder.ReadFile(u"out.wav"), old);
}

TEST_F(ConversionTest, OutputThatIsTheInputIsRefusedUntouched) {
  folder.WriteFile(u"in.fix", "precious");
  // The second spelling goes through "." to the same file, so comparing the two paths as text
  // would not be enough.
  for (const std::u16string& spelling : {input, folder.Text(u".") + u"/in.fix"}) {
    EXPECT_FALSE(ConvertWithPlugin(kModule, u"test.plugin", input, spelling, false));
    EXPECT_TRUE(s.calls.empty()) << "the plugin is never opened";
    EXPECT_EQ(folder.ReadFile(u"in.fix"), "precious");
  }
}

TEST_F(ConversionTest, ExistingOutputOfAnotherKindIsRefusedUntouched) {
  s.blocks = {"abcd"};
  // The bare "RIFF" has a right beginning but is shorter than the 12 bytes that IsWavStart needs.
  for (const std::string& old : {std::string("fLaC\0\0\0\x22", 8), std::string("RIFF\x24\0\0\0AVI LIST", 16),
                                std::string("RIFF"), std::string("text\n")}) {
    folder.WriteFile(u"out.wav", old);
    EXPECT_FALSE(Run());
    EXPECT_TRUE(s.calls.empty()) << "the plugin is never opened";
    EXPECT_EQ(folder.ReadFile(u"out.wav"), old);
  }
}

TEST_F(ConversionTest, ExistingWavOrEmptyOutputIsReplaced) {
  for (const std::string& old : {std::string(), std::string("RIFF\x24\0\0\0WAVEfmt ", 16),
                                std::string("RF64\xff\xff\xff\xffWAVEds64", 16), std::string("BW64\0\0\0\0WAVE", 12)}) {
    s = Script{};
    s.blocks = {"abcd"};
    // The empty case has to stay at 0 bytes, as that is what it tests.
    folder.WriteFile(u"out.wav", old.empty() ? old : old + "and samples after the header");
    ASSERT_TRUE(Run());
    EXPECT_EQ(s.calls, Calls(1));
    EXPECT_EQ(folder.ReadFile(u"out.wav").size(), 48u);
    EXPECT_EQ(Data(), "abcd");
  }
}

TEST_F(ConversionTest, OutputThatCannotBeCreatedNeverOpens) {
  // The folder "missing" doesn't exist, so creating the file fails. The empty log shows that the
  // output is created before the plugin's Open.
  output = folder.Text(u"missing") + u"/out.wav";
  s.blocks = {"abcd"};
  EXPECT_FALSE(Run());
  EXPECT_TRUE(s.calls.empty());
}

#ifndef _WIN32
TEST_F(ConversionTest, WriteFailureEndsTheRunAndClosesThePlugin) {
  // This device can be opened, but each write to it fails as if the disk were full.
  output = u"/dev/full";
  s.blocks = {"abcd", "efgh", "ijkl"};
  EXPECT_FALSE(Run());
  EXPECT_EQ(s.calls, Calls(0)) << "the header write fails first";
  EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never removed";
}
#endif

}  // namespace
}  // namespace kadex
