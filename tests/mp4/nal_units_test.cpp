// Framing, AudioSpecificConfig, snippet and signature texts: the pure parts
// of the MP4 writer, as tables.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mp4/Mp4Mux.h"
#include "mp4/NalUnits.h"
#include "mp4/SeiUserData.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each start code, three or four bytes long, becomes a four-byte length in front of its unit, and
// the unit bytes are copied unchanged. In "long then short start code" the units 0x67 0x42, 0x68
// 0xCE and 0x65 0x88 0x84 get lengths 2, 2 and 3. Bytes before the first start code form a unit of
// their own, and an empty unit between back-to-back codes is dropped.
TEST(NalUnits, AnnexBBecomesLengthsWithEveryOtherByteKept) {
  struct Case {
    const char* name;
    Bytes annexb;
    Bytes expected;
  };
  const Case cases[] = {
      {"one unit, long start code", {0, 0, 0, 1, 0x65, 0xAA}, {0, 0, 0, 2, 0x65, 0xAA}},
      {"long then short start code",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x88, 0x84}},
      {"short start code first", {0, 0, 1, 0x41, 0x9A}, {0, 0, 0, 2, 0x41, 0x9A}},
      {"extra zero stays with the unit before",
       {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 0, 1, 0x65},
       {0, 0, 0, 3, 0x06, 0x05, 0, 0, 0, 0, 1, 0x65}},
      {"start codes back to back", {0, 0, 0, 1, 0, 0, 0, 1, 0x09, 0xF0}, {0, 0, 0, 2, 0x09, 0xF0}},
      {"no start code at all", {0x65, 0x11, 0x22}, {0, 0, 0, 3, 0x65, 0x11, 0x22}},
      {"emulation prevention kept", {0, 0, 0, 1, 0x65, 0, 0, 3, 1}, {0, 0, 0, 5, 0x65, 0, 0, 3, 1}},
      {"01 bytes that start nothing",
       {1, 0, 0, 0, 1, 0x65, 1, 0, 1, 0, 0, 1, 0x41, 0, 1},
       {0, 0, 0, 1, 1, 0, 0, 0, 4, 0x65, 1, 0, 1, 0, 0, 0, 3, 0x41, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(castvault::AnnexBToLengthPrefixed(c.annexb.data(), c.annexb.size()), c.expected)
        << c.name;
  }
}

// A sample is valid only when nonzero four-byte lengths tile it exactly. "bytes left over" fails
// because length 1 covers only 0x65. "annex b" fails because its 0,0,0,1 reads as length 1 over
// 0x67, and the three bytes left are too short for another length.
TEST(NalUnits, LengthPrefixedSplitsOnlyWhenTheLengthsCoverTheBytes) {
  struct Case {
    const char* name;
    Bytes sample;
    bool valid;
  };
  const Case cases[] = {
      {"two units", {0, 0, 0, 1, 0x67, 0, 0, 0, 2, 0x65, 0x01}, true},
      {"length past the end", {0, 0, 0, 5, 0x65, 0x01}, false},
      {"bytes left over", {0, 0, 0, 1, 0x65, 0x01}, false},
      {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, false},
      {"shorter than a length", {0, 0, 1}, false},
      {"annex b", {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E}, false},
  };
  for (const Case& c : cases) {
    std::vector<castvault::NalUnit> units;
    EXPECT_EQ(castvault::SplitLengthPrefixed(c.sample.data(), c.sample.size(), &units), c.valid)
        << c.name;
    // On failure no partial units are left behind, and on success at least one unit is returned.
    EXPECT_EQ(units.empty(), !c.valid) << c.name;
  }
}

// The record's two parameter sets, 3 and 2 bytes long, each come out behind a four-byte start
// code. Dropping the record's last byte leaves a set shorter than its stated size and gives an
// empty result. Input that already begins with a start code is returned as it is.
TEST(NalUnits, DecoderConfigRecordUnpacksToAnnexB) {
  const Bytes record = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 3, 0x67, 0x42, 0x1E, 1, 0, 2, 0x68, 0xCE};
  EXPECT_EQ(castvault::DecoderConfigToAnnexB(record.data(), record.size()),
            (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x1E, 0, 0, 0, 1, 0x68, 0xCE}));
  EXPECT_EQ(castvault::DecoderConfigLengthSize(record.data(), record.size()), 4);
  const Bytes truncated(record.begin(), record.end() - 1);
  EXPECT_TRUE(castvault::DecoderConfigToAnnexB(truncated.data(), truncated.size()).empty());
  const Bytes annexb = {0, 0, 0, 1, 0x67, 0x42};
  EXPECT_EQ(castvault::DecoderConfigToAnnexB(annexb.data(), annexb.size()), annexb);
}

// The last three bytes, 0x56 0xE5 0x00, are the same in every case, so only the leading bytes vary
// with rate and channels. A rate with no table index makes the config grow from five bytes to
// eight.
TEST(AudioSpecificConfig, DescribesTheRealRateAndChannels) {
  struct Case {
    int sample_rate;
    int channels;
    Bytes expected;
  };
  const Case cases[] = {
      {44100, 2, {0x12, 0x10, 0x56, 0xE5, 0x00}},
      {48000, 1, {0x11, 0x88, 0x56, 0xE5, 0x00}},
      {48000, 2, {0x11, 0x90, 0x56, 0xE5, 0x00}},
      {22050, 1, {0x13, 0x88, 0x56, 0xE5, 0x00}},
      {8000, 6, {0x15, 0xB0, 0x56, 0xE5, 0x00}},
      {32000, 8, {0x12, 0xB8, 0x56, 0xE5, 0x00}},
      // 44000 Hz has no index: escape 0xF, then the 24-bit rate (0x00ABE0).
      {44000, 2, {0x17, 0x80, 0x55, 0xF0, 0x10, 0x56, 0xE5, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(castvault::MakeAudioSpecificConfig(c.sample_rate, c.channels), c.expected)
        << c.sample_rate << " Hz, " << c.channels << " channels";
  }
}

// The third check shows that the input is taken by its length, so bytes after an embedded NUL
// still change the digest.
TEST(SeiUserData, Md5HexIsUpperCaseRfc1321) {
  EXPECT_EQ(castvault::Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(castvault::Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_NE(castvault::Md5Hex(std::string("a\0b", 3)), castvault::Md5Hex("a"));
}

TEST(SeiUserData, SnippetIsAtMost128BytesAfterTheFirstFour) {
  Bytes frame(300);
  // Each byte holds its own index. A snippet's first byte then shows where it starts and its last
  // byte where it ends; only indices below 132 are ever read.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t size;
    size_t expected_length;
  };
  // Size 131 keeps bytes 4 to 130, which is 127 bytes whose last value is 130 = 127 + 3. Sizes of
  // 4 or less give an empty snippet.
  const Case cases[] = {{300, 128}, {132, 128}, {131, 127}, {10, 6}, {5, 1}, {4, 0}, {3, 0}, {0, 0}};
  for (const Case& c : cases) {
    const std::string snippet = castvault::KeyFrameSnippet(frame.data(), c.size);
    ASSERT_EQ(snippet.size(), c.expected_length) << c.size;
    if (!snippet.empty()) {
      EXPECT_EQ(static_cast<uint8_t>(snippet.front()), 4) << c.size;
      EXPECT_EQ(static_cast<uint8_t>(snippet.back()), c.expected_length + 3) << c.size;
    }
  }
}

// Only the first key frame's text carries sec=. The signature is the MD5 of the text before
// "&sign=" with the raw snippet appended, so NUL bytes in the snippet take part in it.
TEST(SeiUserData, TextsChainTheSnippets) {
  const std::string s1("\x00\x01\x02", 3);
  EXPECT_EQ(castvault::FirstKeyFrameText("u", "s", s1),
            "u&sec=s&sign=" + castvault::Md5Hex("u&sec=s" + s1));
  EXPECT_EQ(castvault::LaterKeyFrameText("u", s1), "u&sign=" + castvault::Md5Hex("u" + s1));
  // Even with an empty user and secret, both field names are still written.
  EXPECT_EQ(castvault::FirstKeyFrameText("", "", s1).rfind("&sec=&sign=", 0), 0u);
  EXPECT_EQ(std::string(castvault::kSeiUuidOption), "297e9927-d5e8-1b6e-5194-84778bbfa3a2+");
}

// Known answers computed outside this code base (python3 hashlib, see the
// file's header) from bytes written down in tests/mp4/golden/sei_chain.txt: a
// wrong snippet rule or text layout cannot pass here by agreeing with itself.
struct Golden {
  // user and sec feed the texts, frames hold raw key-frame bytes, texts hold the expected texts in
  // signing order, and each md5 entry pairs input bytes with their expected digest.
  std::string user, sec;
  std::vector<std::string> frames, texts;
  std::string empty_text;
  std::vector<std::pair<std::string, std::string>> md5;  // input bytes, digest
};

// Each pair of hex digits becomes one byte, so "0aff" gives two bytes, and a trailing odd digit is
// ignored. A lone "-" gives no bytes, which lets an empty input be written on a line.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The key is the text before the first space and the value is the rest of the line. Unknown keys
// are ignored, and a repeated user, sec or empty key overwrites the earlier one. Frames, texts and
// md5 entries are appended in file order. An unreadable file yields an empty Golden, which the
// size checks in the test then catch.
Golden ReadGolden() {
  Golden golden;
  std::ifstream file(CASTVAULT_MP4_GOLDEN_DIR "/sei_chain.txt");
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "user") golden.user = value;
    if (key == "sec") golden.sec = value;
    if (key == "frame") golden.frames.push_back(FromHex(value));
    if (key == "text") golden.texts.push_back(value);
    if (key == "empty") golden.empty_text = value;
    if (key == "md5") {
      std::istringstream fields(value);
      std::string input, digest;
      fields >> input >> digest;
      golden.md5.emplace_back(FromHex(input), digest);
    }
  }
  return golden;
}

std::string Snippet(const std::string& frame) {
  return castvault::KeyFrameSnippet(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

// The md5 entries are checked first. This tests Md5Hex on its own before the snippet and text
// layout are compared.
TEST(SeiUserData, SignaturesMatchIndependentlyComputedKnownAnswers) {
  const Golden golden = ReadGolden();
  ASSERT_EQ(golden.frames.size(), 3u);
  ASSERT_EQ(golden.texts.size(), 4u);
  ASSERT_EQ(golden.md5.size(), 4u);
  for (const auto& vector : golden.md5) EXPECT_EQ(castvault::Md5Hex(vector.first), vector.second);
  // A 200-byte key frame (snippet cut at 128), a 60-byte one (56 bytes after
  // the first 4) and a 4-byte one (empty snippet); the last text signs the
  // third key frame's empty snippet as a fourth key frame would.
  const std::vector<std::string> snippets = {Snippet(golden.frames[0]), Snippet(golden.frames[1]),
                                             Snippet(golden.frames[2])};
  EXPECT_EQ(snippets[0].size(), 128u);
  EXPECT_EQ(snippets[1].size(), 56u);
  EXPECT_TRUE(snippets[2].empty());
  EXPECT_EQ(castvault::FirstKeyFrameText(golden.user, golden.sec, snippets[0]), golden.texts[0]);
  EXPECT_EQ(castvault::LaterKeyFrameText(golden.user, snippets[0]), golden.texts[1]);
  EXPECT_EQ(castvault::LaterKeyFrameText(golden.user, snippets[1]), golden.texts[2]);
  EXPECT_EQ(castvault::LaterKeyFrameText(golden.user, snippets[2]), golden.texts[3]);
  EXPECT_EQ(castvault::FirstKeyFrameText("", "", snippets[0]), golden.empty_text);
}

}  // namespace
