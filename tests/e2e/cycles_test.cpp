// Fifty starts and stops of the encode cache in one process, each with a
// recording and a clip: every file is finished exactly once, and no thread or
// descriptor is left behind (the sanitizer build checks memory at exit).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"

using namespace std::chrono_literals;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

constexpr int kCycles = 50;

// The host stops the encode cache while clips are being written and its
// picture thread keeps pushing. With "capture_audio" and no audio delivered
// yet, the cache holds pictures only. Both clips are finished by the stop.
TEST(Cycles, StopWhilePicturesFlowFinishesTheClipsBeingWritten) {
  TempDir dir;
  Host host;
  host.manager.SetDiskWarningSpace(1);
  host.manager.StartEncodeCache(nullptr, nullptr,
                                testutil::SmallConfig(320, 240, 30, /*capture_audio=*/true), nullptr);
  host.StartPictures(320, 240, 30);
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s)) << "no picture was encoded";
  const std::string highlight = dir.File("highlight.mp4");
  const std::string playback = dir.File("playback.mp4");
  host.manager.StartHighlight(Wide(highlight), -5000, /*end_offset=*/3000, /*exit_offset=*/3000);
  host.manager.StartPlayback(Wide(playback), -5000, /*end_offset=*/3000);
  std::this_thread::sleep_for(300ms);

  const auto stop_started = std::chrono::steady_clock::now();
  host.manager.StopEncodeCache();
  const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - stop_started)
                           .count();
  EXPECT_LT(stop_ms, 2000) << "StopEncodeCache waited for a clip writer that did not end";
  for (const std::string& file : {highlight, playback}) {
    if (!host.WaitForFileDone(Wide(file), 1s)) {
      ADD_FAILURE() << file << " was never finished";
      continue;
    }
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << file << ": " << errors;
  }
  EXPECT_TRUE(host.errors().empty());
}

TEST(Cycles, FiftyStartRecordClipStopCyclesLeaveNothingBehind) {
  TempDir dir;
  std::vector<std::string> files;
  // Sanitizer runtimes start a thread of their own with the first thread a
  // process makes: make one before counting.
  std::thread([] {}).join();
  const int threads_before = e2e::ThreadCount();
  const int descriptors_before = e2e::OpenDescriptorCount();
  {
    Host host;
    host.manager.SetDiskWarningSpace(1);
    // The host keeps pushing pictures across the cycles, as an application
    // does; outside the encode cache they are ignored.
    host.StartPictures(320, 240, 30);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      const int encoded = host.pictures_encoded();
      host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
      ASSERT_TRUE(host.WaitForEncodedPictures(encoded + 3, 5s)) << "no picture was encoded";

      const std::string record = dir.File("record-" + std::to_string(cycle) + ".mp4");
      const std::string clip = dir.File("clip-" + std::to_string(cycle) + ".mp4");
      files.push_back(record);
      files.push_back(clip);
      ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
      // The recording holds pictures before it is stopped: one stopped
      // before its first key frame is encoded has nothing to write and is
      // reported -10 (a slow sanitizer build on busy cores can take longer
      // than the sleep for that).
      ASSERT_TRUE(host.WaitForEncodedPictures(host.pictures_encoded() + 5, 5s));
      std::this_thread::sleep_for(150ms);
      // Clips reach back past the stream's first key frame and end 100 ms
      // ahead; highlights and playbacks take turns.
      if ((cycle / 2) % 2 == 0) {
        host.manager.StartHighlight(Wide(clip), -5000, /*end_offset=*/100, /*exit_offset=*/100);
      } else {
        host.manager.StartPlayback(Wide(clip), -5000, /*end_offset=*/100);
      }
      // Every other cycle waits for its files; the others stop the encode
      // cache while both are being written.
      if (cycle % 2 == 0) {
        host.manager.StopRecord();
        ASSERT_TRUE(host.WaitForFileDone(Wide(record), 5s));
        ASSERT_TRUE(host.WaitForFileDone(Wide(clip), 5s));
      }
      // The stop waits for the clip writers it cuts (3 s at most each).
      const auto stop_started = std::chrono::steady_clock::now();
      host.manager.StopEncodeCache();
      EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s)
          << "StopEncodeCache waited for a clip writer that did not end";
    }
    host.StopPictures();

    // Everything was finished by the stops: no file comes later.
    std::this_thread::sleep_for(200ms);
    const std::vector<std::wstring> done = host.files_done();
    for (const std::string& file : files) {
      const auto times_done = std::count(done.begin(), done.end(), Wide(file));
      EXPECT_EQ(times_done, 1) << file;
      if (times_done != 1) {
        // What the library said about it.
        const std::string name = file.substr(file.rfind('/') + 1);
        for (const std::string& line : host.log_lines()) {
          if (line.find(name) != std::string::npos) std::printf("  log: %s\n", line.c_str());
        }
      }
    }
    EXPECT_EQ(done.size(), files.size());
    EXPECT_TRUE(host.errors().empty());
  }

  // Detached muxing and clip threads end shortly after they are released.
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ThreadCount() <= threads_before; }, 3s))
      << e2e::ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::OpenDescriptorCount() <= descriptors_before; }, 3s))
      << e2e::OpenDescriptorCount() << " descriptors, " << descriptors_before << " before";

  for (const std::string& file : files) {
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << file << ": " << errors;
  }
}

}  // namespace
