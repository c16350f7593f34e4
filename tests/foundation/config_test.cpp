/*
 * Checks how ParseEncodeConfig reads a JSON encode configuration and how MakeVideoSettings turns
 * it into video settings. It also checks the disk budget DiskSpaceInGFromText picks and the byte
 * layout BuildAvcDecoderConfig builds from an SPS and a PPS. Each failing table case prints its
 * own input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "AvcDecoderConfig.h"
#include "Config.h"

using castvault::EncodeConfig;
using castvault::ParseEncodeConfig;

// A key counts only when its JSON type matches: the string "1080" leaves height 0, the string "6"
// leaves encmode at -1, and 1 or "true" leave both flags false. A fractional width 1920.9 is cut
// to 1920, and 1279x719 comes out as 1280x720.
TEST(EncodeConfig, KeysTypesAndDefaults) {
  struct Case {
    const char* json;
    int width, height, encmode, abr;
    bool aaclc, capture;
  };
  const Case cases[] = {
      {R"({})", 0, 0, -1, 0, false, false},
      {R"({"width":1279,"height":719})", 1280, 720, -1, 0, false, false},
      {R"({"width":1920.9,"height":"1080"})", 1920, 0, -1, 0, false, false},
      {R"({"encmode":-1})", 0, 0, -1, 0, false, false},
      {R"({"encmode":0})", 0, 0, 0, 0, false, false},
      {R"({"encmode":"6"})", 0, 0, -1, 0, false, false},
      {R"({"use_aaclc_codec":1,"capture_audio":"true"})", 0, 0, -1, 0, false, false},
      {R"({"use_aaclc_codec":true,"capture_audio":true,"abr":96000})", 0, 0, -1, 96000, true, true},
  };
  for (const Case& c : cases) {
    std::optional<EncodeConfig> config = ParseEncodeConfig(c.json);
    ASSERT_TRUE(config) << c.json;
    castvault::VideoSettings video = castvault::MakeVideoSettings(*config);
    EXPECT_EQ(video.width, c.width) << c.json;
    EXPECT_EQ(video.height, c.height) << c.json;
    EXPECT_EQ(config->encmode, c.encmode) << c.json;
    EXPECT_EQ(config->abr, c.abr) << c.json;
    EXPECT_EQ(config->use_aaclc_codec, c.aaclc) << c.json;
    EXPECT_EQ(config->capture_audio, c.capture) << c.json;
  }
}

// Every key gets a distinct value, so a key routed to the wrong field shows up. vbr arrives as
// bitrate and gopsize as gop, and VideoCacheMs has a value only when the key is present.
TEST(EncodeConfig, EveryKeyReachesItsField) {
  std::optional<EncodeConfig> config = ParseEncodeConfig(
      R"({"spr":48000,"channels":1,"abr":64000,"width":640,"height":360,"vbr":800000,"fps":25,)"
      R"("gopsize":50,"qmin":10,"qmax":40,"color_enhance":1,"intelEncoderEnable":1,"VideoCacheMs":5000})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->spr, 48000);
  EXPECT_EQ(config->channels, 1);
  castvault::VideoSettings video = castvault::MakeVideoSettings(*config);
  EXPECT_EQ(video.bitrate, 800000);
  EXPECT_EQ(video.fps, 25);
  EXPECT_EQ(video.gop, 50);
  EXPECT_EQ(video.qmin, 10);
  EXPECT_EQ(video.qmax, 40);
  EXPECT_TRUE(video.enabled);
  EXPECT_EQ(video.profile, 0);
  EXPECT_EQ(config->color_enhance, 1);
  EXPECT_EQ(config->intelEncoderEnable, 1);
  EXPECT_EQ(config->video_cache_ms.value_or(-1), 5000);
  EXPECT_FALSE(ParseEncodeConfig("{}")->video_cache_ms.has_value());
}

// Empty, non-JSON, truncated and single-quoted text all give no config at all rather than a
// default one.
TEST(EncodeConfig, TextThatIsNotJsonIsRefused) {
  for (const char* text : {"", "not json", "{\"width\":", "{'width':1280}"}) {
    EXPECT_FALSE(ParseEncodeConfig(text)) << text;
  }
}

// The budget falls back to 10 for a missing key, a string value, or empty or unparsable text, but
// an explicit 0 is kept.
TEST(ConfigFile, DiskSpaceInGNeedsANumber) {
  struct Case {
    const char* text;
    int64_t gigabytes;
  };
  const Case cases[] = {
      {R"({"DiskSpaceInG":25})", 25}, {R"({"DiskSpaceInG":"25"})", 10}, {R"({})", 10},
      {"", 10},                       {"garbage", 10},                  {R"({"DiskSpaceInG":0})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(castvault::DiskSpaceInGFromText(c.text), c.gigabytes) << c.text;
}

TEST(AvcDecoderConfig, RecordLayoutByteForByte) {
  // SPS: 4-byte prefix, NAL header 0x67, profile 100, flags 0, level 31, then 21 more bytes.
  std::vector<uint8_t> sps = {0, 0, 0, 25, 0x67, 100, 0x00, 31};
  for (uint8_t i = 0; i < 21; ++i) sps.push_back(static_cast<uint8_t>(0xA0 + i));
  std::vector<uint8_t> pps = {0, 0, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
  std::vector<uint8_t> record = castvault::BuildAvcDecoderConfig(sps.data(), static_cast<uint32_t>(sps.size()),
                                                                 pps.data(), static_cast<uint32_t>(pps.size()));
  // The 40 bytes are 8 head bytes, 25 SPS bytes and 7 PPS bytes: the count, two length bytes and
  // four data bytes.
  ASSERT_EQ(record.size(), 40u);
  // The head is version 1, then the three bytes after the 0x67 header, then 0xFF and 0xE1. It ends
  // with the SPS length 0x0019 = 25, which is 29 bytes less the 4-byte prefix.
  const std::vector<uint8_t> head = {1, 100, 0x00, 31, 0xFF, 0xE1, 0x00, 0x19};
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 8), head);
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 8, record.begin() + 33),
            std::vector<uint8_t>(sps.begin() + 4, sps.end()));
  const std::vector<uint8_t> tail = {1, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 33, record.end()), tail);
}

TEST(AvcDecoderConfig, RefusesParameterSetsTooShortToRead) {
  std::vector<uint8_t> sps = {0, 0, 0, 3, 0x67, 100, 0};
  std::vector<uint8_t> pps = {0, 0, 0, 4, 0x68};
  // A 7-byte SPS stops before the level byte, so it is refused.
  EXPECT_TRUE(castvault::BuildAvcDecoderConfig(sps.data(), 7, pps.data(), 5).empty());
  EXPECT_TRUE(castvault::BuildAvcDecoderConfig(nullptr, 0, pps.data(), 5).empty());
  std::vector<uint8_t> good_sps = {0, 0, 0, 4, 0x67, 66, 0xC0, 30};
  // A PPS of only its prefix gives an empty PPS entry, not a refusal.
  std::vector<uint8_t> record = castvault::BuildAvcDecoderConfig(good_sps.data(), 8, pps.data(), 4);
  // A 4-byte SPS and an empty PPS give 8 + 4 + 3 = 15 bytes, ending in PPS count 1 and length 0.
  ASSERT_EQ(record.size(), 15u);
  EXPECT_EQ(record[12], 1);
  EXPECT_EQ(record[13], 0);
  EXPECT_EQ(record[14], 0);
}
