// Configurations that cannot encode are refused at StartEncodeCache, and a
// start that failed looks failed to the host: the audio-started callback
// says false, nothing is cached, pictures are refused, recordings and clips
// are refused at once with -10. Values with a documented default take it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using testutil::Host;
using testutil::TempDir;

namespace {

// Test paths are built as UTF-8 but the manager takes and reports wide paths, so every path is
// converted here before it is passed in or compared with host.errors() and files_done().
std::wstring Wide(const std::string& s) { return platform::Utf8ToWide(s); }

// A configuration that encodes, with one key replaced (or added, or removed
// when `value` is null).
std::string ConfigWith(const std::string& key, const char* value) {
  // The base keys of a configuration that encodes. Each value is pasted in as raw JSON text, so
  // numbers stay unquoted and a replacement can be any token, e.g. "0.5" or "-30".
  std::vector<std::pair<std::string, std::string>> keys = {
      {"width", "320"}, {"height", "240"}, {"fps", "30"},      {"vbr", "600000"},
      {"gopsize", "30"}, {"spr", "44100"}, {"channels", "2"}, {"abr", "96000"},
      {"encmode", "0"}, {"capture_audio", "true"}};
  // found tells whether the key to replace was among the base keys; if it was not and a value is
  // given, the pair is appended after them.
  bool found = false;
  std::string text = "{";
  for (auto& [k, v] : keys) {
    std::string shown = v;
    if (k == key) {
      found = true;
      // A null value drops the pair, e.g. ConfigWith("height", nullptr) yields an object without
      // "height", which the expected log line reports as "height":0.
      if (!value) continue;
      shown = value;
    }
    // text is just "{" (size 1) until a pair has been written, so the comma goes before every pair
    // but the first, even when the first base key was dropped.
    if (text.size() > 1) text += ",";
    text += "\"" + k + "\":" + shown;
  }
  // Example: ConfigWith("newkey", "1") ends with ,"newkey":1}; an unknown key with a null value
  // leaves the base object unchanged.
  if (!found && value) text += ",\"" + key + "\":" + value;
  return text + "}";
}

// Both substrings must be on one line, so the key message has to appear in the StartEncodeCache
// line itself. Every line logged so far on this host is searched.
bool LoggedContaining(const Host& host, const std::string& a, const std::string& b) {
  for (const std::string& line : host.log_lines()) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  }
  return false;
}

// One refused configuration: name labels the SCOPED_TRACE and the output file names, and text is
// passed to StartEncodeCache as it stands.
struct Refused {
  const char* name;
  std::string text;
  const char* logged;  // part of the level-4 line that names the key
};

}  // namespace

TEST(ConfigCheck, ConfigurationsThatCannotEncodeFailTheStartVisibly) {
  // All cases run in order on one Host and manager, so a refused start must leave nothing behind
  // that changes the next case or the good start at the end.
  const Refused kCases[] = {
      {"FpsZero", ConfigWith("fps", "0"), "\"fps\":0 out of range 1..240"},
      {"FpsBelowOne", ConfigWith("fps", "0.5"), "\"fps\":0 out of range 1..240"},
      {"FpsNegative", ConfigWith("fps", "-30"), "\"fps\":-30 out of range 1..240"},
      {"FpsTooHigh", ConfigWith("fps", "1000"), "\"fps\":1000 out of range 1..240"},
      {"WidthZero", ConfigWith("width", "0"), "\"width\":0 out of range 16..8688"},
      {"HeightMissing", ConfigWith("height", nullptr), "\"height\":0 out of range"},
      {"BeyondLevel52", std::string("{\"width\":16384,\"height\":16384,\"fps\":30,\"vbr\":600000,"
                            "\"spr\":44100,\"channels\":2,\"encmode\":0}"),
       "\"width\":16384 out of range 16..8688"},
      {"PictureAboveLevel52", std::string("{\"width\":8192,\"height\":4320,\"fps\":30,\"vbr\":600000,"
                                  "\"spr\":44100,\"channels\":2,\"encmode\":0}"),
       "above H.264 level 5.2"},
      {"VbrMissing", ConfigWith("vbr", nullptr), "\"vbr\":0 out of range"},
      {"VbrZero", ConfigWith("vbr", "0"), "\"vbr\":0 out of range"},
      {"EmptyObject", "{}", "\"vbr\":0 out of range"},
      {"GopNegative", ConfigWith("gopsize", "-1"), "\"gopsize\":-1 out of range"},
      {"SampleRateUnknown", ConfigWith("spr", "12345"), "\"spr\":12345 is not an AAC sample rate"},
      {"NoChannels", ConfigWith("channels", "0"), "\"channels\":0 out of range 1..8"},
      {"HundredChannels", ConfigWith("channels", "100"), "\"channels\":100 out of range 1..8"},
      {"AudioBitrateNegative", ConfigWith("abr", "-1"), "\"abr\":-1 out of range"},
      {"AudioBitrateTooHigh", ConfigWith("abr", "5000000"), "\"abr\":5000000 out of range"},
      {"NotJson", "fps=30", "configuration is not JSON"},
      {"Empty", "", "configuration is not JSON"},
  };
  TempDir dir;
  Host host;
  // A free-space threshold of 1 keeps the low-disk check from refusing files, which would report
  // -5; here only the failed start may refuse them, with -10.
  host.manager.SetDiskWarningSpace(1);
  // One 320x240 BGRA picture, 4 bytes per pixel, with only plane 0 set. After a failed start,
  // PushFrameToEncoder must return a negative value for it.
  std::vector<uint8_t> pixels(320 * 240 * 4, 0x50);
  RawBuffer picture{};
  picture.plane[0] = pixels.data();
  for (const Refused& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> answers;
    // answers is checked right after the call, so the started callback must run exactly once, with
    // false, before StartEncodeCache returns.
    host.manager.StartEncodeCache(nullptr, nullptr, c.text,
                                  [&](bool started) { answers.push_back(started); });
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(LoggedContaining(host, "RecordManager::StartEncodeCache", c.logged)) << c.text;
    EXPECT_FALSE(host.manager.isCaching());
    EXPECT_FALSE(host.manager.IsSyncStreamStart());
    EXPECT_LT(host.manager.PushFrameToEncoder(picture, 320, 240), 0);

    const std::string record = dir.File(std::string(c.name) + "-record.mp4");
    const std::string clip = dir.File(std::string(c.name) + "-clip.mp4");
    // StartRecord itself returns -1. The error callback must also get the recording's path and the
    // clip's path, each with -10; they are searched among all errors collected so far.
    EXPECT_EQ(host.manager.StartRecord(Wide(record)), -1);
    host.manager.StartPlayback(Wide(clip), -3000, 0);
    // No recording is running, so StopRecord reports a length of 0.
    EXPECT_EQ(host.manager.StopRecord(), 0);
    const auto errors = host.errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), std::make_pair(Wide(record), -10)), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), std::make_pair(Wide(clip), -10)), errors.end());
  }
  // None of the refused configurations may have created the video encode thread or finished a
  // file.
  EXPECT_FALSE(host.Logged("recorder video encode thread created"));
  EXPECT_TRUE(host.files_done().empty());

  // A good start after them works from scratch.
  std::vector<bool> answers;
  // The same manager, after every refusal, must answer true once and report that it is caching.
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(),
                                [&](bool started) { answers.push_back(started); });
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_TRUE(host.manager.isCaching());
  host.StartPictures(320, 240, 30);
  // Five encoded pictures before StartRecord, so the recording has video to write from the start.
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s));
  const std::string good = dir.File("good.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(good)), 0);
  std::this_thread::sleep_for(800ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(good), 10s));
  EXPECT_TRUE(testutil::DecodesCleanly(good));
}

// Values with a documented default take it with a level-3 line: the cache
// length out of range keeps the current one; without capture the silent
// track takes 44100 Hz and two channels when the keys are missing.
TEST(ConfigCheck, DocumentedDefaultsReplaceMissingOrOutOfRangeValues) {
  TempDir dir;
  Host host;
  host.manager.SetDiskWarningSpace(1);
  std::vector<bool> answers;
  // The configuration has no spr, channels or capture_audio key, and VideoCacheMs is far below its
  // range, yet the start must still succeed.
  host.manager.StartEncodeCache(
      nullptr, nullptr,
      R"({"width":320,"height":240,"fps":30,"vbr":600000,"encmode":0,"VideoCacheMs":50})",
      [&](bool started) { answers.push_back(started); });
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_TRUE(host.manager.isCaching());
  // The out-of-range cache length is not clamped to the bound 1000 but kept at the current value,
  // which the line shows as 60000.
  EXPECT_TRUE(host.Logged(
      "RecordManager::StartEncodeCache \"VideoCacheMs\":50 out of range 1000..600000, kept at 60000"));
  EXPECT_TRUE(host.Logged("RecordManager::StartEncodeCache \"spr\" missing without capture: 44100"));
  EXPECT_TRUE(host.Logged("RecordManager::StartEncodeCache \"channels\" missing without capture: 2"));

  host.StartPictures(320, 240, 30);
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s));
  const std::string file = dir.File("silent.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(file)), 0);
  std::this_thread::sleep_for(1000ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(file);
  // Without capture the file still carries two streams: stream 0 is an AAC track at the defaulted
  // 44100 Hz with two channels, and it must decode.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[0].sample_rate, 44100);
  EXPECT_EQ(streams[0].channels, 2);
  EXPECT_TRUE(testutil::DecodesCleanly(file));
}
