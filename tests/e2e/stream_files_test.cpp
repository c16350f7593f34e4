// What a written file says about itself, through the host interface: which
// samples are key frames (IDR pictures only, every one signed, also where
// the encoder puts I pictures at scene cuts), the metadata players show
// (track language, the writer's name, bit rates), and what a host's console
// gets while it records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using e2e::Wide;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The bit-rate boxes (btrt) of a file, in file order: {maximum, average}
// in bits/s.
std::vector<std::pair<uint32_t, uint32_t>> BitRateBoxes(const std::string& path) {
  std::vector<std::pair<uint32_t, uint32_t>> boxes;
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto be32 = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  for (size_t at = bytes.find("btrt"); at != std::string::npos && at + 16 <= bytes.size();
       at = bytes.find("btrt", at + 4)) {
    if (at >= 4 && be32(at - 4) == 20) boxes.emplace_back(be32(at + 8), be32(at + 12));
  }
  return boxes;
}

// Records `length` of the host's pictures and tone with `config`; `during`
// runs while the recording still grows.
void Record(testutil::Host& host, const std::string& config, const testutil::PictureFormat& format,
            const std::string& path, std::chrono::milliseconds length,
            const std::function<void()>& during = {}) {
  RecordManager& manager = host.manager;
  manager.SetDiskWarningSpace(1);
  manager.StartEncodeCache(nullptr, nullptr, config, nullptr);
  host.StartTone(44100, 2);
  host.StartPictures(format);
  ASSERT_TRUE(host.WaitForEncodedPictures(10, 10s));
  ASSERT_EQ(manager.StartRecord(Wide(path)), 0);
  std::this_thread::sleep_for(length);
  if (during) during();
  manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(path), 15s));
  host.StopPictures();
  manager.StopEncodeCache();
}

// A white picture every 5th: x264 puts an I picture at each cut. With key
// frames 300 pictures apart at most, the cuts are too close to the last IDR
// to be IDR pictures themselves: they are no key frames, and the file marks
// as sync samples exactly its IDR pictures, each one signed.
TEST(StreamFiles, OnlyIdrPicturesAreSyncSamplesAndEverySyncSampleIsSigned) {
  testutil::TempDir dir;
  const std::string path = dir.File("cuts.mp4");
  testutil::Host host;
  testutil::PictureFormat format;
  format.flash_every = 5;
  const std::string config =
      "{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":600000,\"gopsize\":300,\"spr\":44100,"
      "\"channels\":2,\"abr\":96000,\"encmode\":0,\"capture_audio\":true}";
  Record(host, config, format, path, 2000ms);

  // The decoder's word per picture: its type, and whether it is an IDR
  // (key_frame).
  const std::vector<std::string> frames = Lines(testutil::RunCommand(
      "ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type -of csv=p=0 " +
      testutil::Quote(path)));
  ASSERT_GT(frames.size(), 30u);
  int i_pictures = 0, idr = 0;
  for (const std::string& frame : frames) {
    i_pictures += frame.find(",I") != std::string::npos;
    idr += frame.rfind("1,", 0) == 0;
  }
  EXPECT_GE(idr, 1);
  EXPECT_GT(i_pictures, idr + 5) << "the cuts made I pictures that are not IDR";
  // castvault-verify takes every sync sample of the file (its stss table) as
  // a key frame and reports any without a signature: as many key frames as
  // IDR pictures, each signed.
  const std::string report = testutil::RunCommand(
      testutil::Quote(platform::HostExecutableDir() + "/castvault-verify") + " " + testutil::Quote(path));
  int key_frames = 0;
  for (const std::string& line : Lines(report)) key_frames += line.rfind("key frame ", 0) == 0 && line.find(" at ") != std::string::npos;
  EXPECT_EQ(key_frames, idr) << report;
  int status = -1;
  EXPECT_EQ(testutil::VerifyVerdict(path, &status), "intact");
  EXPECT_EQ(status, 0);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
}

// The tracks carry the configured language ("und" when the host gives none or
// a malformed one, which is logged), and the bit rates declared are the
// configured ones.
TEST(StreamFiles, TracksCarryTheLanguageAndTheConfiguredBitRates) {
  struct Case {
    const char* name;
    const char* language_key;  // appended to the configuration; empty: none
    const char* expected;
    bool refused;
  };
  const Case cases[] = {
      {"given", ",\"language\":\"deu\"", "deu", false},
      {"none", "", "und", false},
      {"malformed", ",\"language\":\"german\"", "und", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.File("language.mp4");
    testutil::Host host;
    const std::string config =
        std::string("{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":1500000,\"gopsize\":30,"
                    "\"spr\":44100,\"channels\":2,\"abr\":96000,\"encmode\":0,\"capture_audio\":true") +
        c.language_key + "}";
    // While it grows the recording is fragmented, its index written with the
    // first fragment: the bit-rate boxes then are the declared rates.
    std::vector<std::pair<uint32_t, uint32_t>> growing;
    Record(host, config, testutil::PictureFormat{}, path, 1500ms, [&] { growing = BitRateBoxes(path); });
    ASSERT_FALSE(growing.empty());
    EXPECT_NE(std::find(growing.begin(), growing.end(), std::make_pair(1500000u, 1500000u)),
              growing.end());
    for (const auto& box : growing) {
      EXPECT_TRUE(box == std::make_pair(1500000u, 1500000u) || box == std::make_pair(96000u, 96000u))
          << "btrt max " << box.first << " average " << box.second;
    }
    const std::string streams = testutil::RunCommand(
        "ffprobe -v error -show_entries stream=index,bit_rate:stream_tags=language -of "
        "csv=p=0 " + testutil::Quote(path));
    const std::vector<std::string> rows = Lines(streams);
    ASSERT_EQ(rows.size(), 2u) << streams;
    EXPECT_NE(rows[0].find(std::string(",") + c.expected), std::string::npos) << streams;
    EXPECT_NE(rows[1].find(std::string(",") + c.expected), std::string::npos) << streams;
    // The file names its writer, not the library underneath.
    EXPECT_EQ(testutil::RunCommand("ffprobe -v error -show_entries format_tags=encoder -of "
                                   "default=nw=1:nk=1 " + testutil::Quote(path)),
              "castvault " CASTVAULT_TEST_VERSION "\n");
    EXPECT_EQ(host.Logged("RecordManager::StartEncodeCache language \"german\" refused: not an ISO "
                          "639-2 code of three letters, the tracks say \"und\""),
              c.refused);
  }
}

// A host that does nothing about FFmpeg's log: the AAC library prints
// nothing of its own accord and the writer gives FFmpeg no warning; the
// writer's own messages stay on FFmpeg's info level, which a host lowers to
// keep its console clean (as the demo does unless --verbose).
TEST(StreamFiles, AHostsConsoleGetsNoChatterUnlessItAsks) {
  const std::string demo = platform::HostExecutableDir() + "/castvault-demo";
  ASSERT_TRUE(e2e::Exists(demo)) << demo;
  const char* const kNever[] = {"Qavg", "frames left in the queue", "codec frame size is not set"};
  const char* const kInfo[] = {"========== packet write video sei pts", "========== packet write video sei end count"};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "quiet");
    testutil::TempDir dir;
    int status = -1;
    // The demo unloads the library before it exits; the leak checker of a
    // sanitizer build then finds what the unloaded modules' globals held
    // (no longer reachable from anywhere it can see), which is not this
    // test's matter.
    const std::string stderr_text = testutil::RunCommand(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " + testutil::Quote(demo) + " -o " + testutil::Quote(dir.path()) +
            " -d 3 -s 320x240 --pause none --highlight none --extend none --playback none"
            " --no-verify" + (verbose ? " --verbose" : "") + " 2>&1 >/dev/null",
        &status);
    EXPECT_EQ(status, 0) << stderr_text;
    for (const char* text : kNever) {
      EXPECT_EQ(stderr_text.find(text), std::string::npos) << text << "\n" << stderr_text;
    }
    for (const char* text : kInfo) {
      EXPECT_EQ(stderr_text.find(text) != std::string::npos, verbose) << text << "\n" << stderr_text;
    }
  }
}

// A run during which the Direct3D 11 layer or a stand-in runtime reported a
// broken rule ends FAILED, whatever its files say: the summary counts the
// reports and names them. The AMF stand-in reports on request at its Init.
TEST(StreamFiles, ADemoRunWithAReportEndsFailed) {
  const std::string demo = platform::HostExecutableDir() + "/castvault-demo";
  ASSERT_TRUE(e2e::Exists(demo)) << demo;
  struct Case {
    const char* environment;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"", 0, "Reports:  0 of the Direct3D 11 layer or a stand-in runtime"},
      {"CASTVAULT_AMF_REPORT=init", 1,
       "Result: FAILED\n  - 1 report(s) of the Direct3D 11 layer or a stand-in runtime\n"
       "  -   AMF: a broken rule reported on request (CASTVAULT_AMF_REPORT=init)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    testutil::TempDir dir;
    int status = -1;
    // As above: the leak checker's view of unloaded modules is not this
    // test's matter.
    const std::string out = testutil::RunCommand(
        std::string(c.environment) + " ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " +
            testutil::Quote(demo) + " -o " + testutil::Quote(dir.path()) +
            " -d 2 -s 320x240 --gpu amd -p texture --pause none --highlight none --extend none"
            " --playback none 2>&1",
        &status);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

}  // namespace
