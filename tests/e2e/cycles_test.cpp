// Fifty starts and stops of the encode cache in one process, each with a
// recording and a clip: every file is finished exactly once, and no thread or
// descriptor is left behind (the sanitizer build checks memory at exit).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

TEST(Cycles, FiftyStartRecordClipStopCyclesLeaveNothingBehind) {
  TempDir dir;
  std::vector<std::string> files;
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
      std::this_thread::sleep_for(150ms);
      // Clips reach back past the stream's first key frame and end 100 ms
      // ahead; highlights and playbacks take turns.
      if ((cycle / 2) % 2 == 0) {
        host.manager.StartHighlight(Wide(clip), -5000, /*end_offset=*/-400, /*exit_offset=*/-400);
      } else {
        host.manager.StartPlayback(Wide(clip), -5000, /*end_offset=*/-400);
      }
      // Every other cycle waits for its files; the others stop the encode
      // cache while both are being written.
      if (cycle % 2 == 0) {
        host.manager.StopRecord();
        ASSERT_TRUE(host.WaitForFileDone(Wide(record), 5s));
        ASSERT_TRUE(host.WaitForFileDone(Wide(clip), 5s));
      }
      host.manager.StopEncodeCache();
    }
    host.StopPictures();

    // Everything was finished by the stops: no file comes later.
    std::this_thread::sleep_for(200ms);
    const std::vector<std::wstring> done = host.files_done();
    for (const std::string& file : files) {
      EXPECT_EQ(std::count(done.begin(), done.end(), Wide(file)), 1) << file;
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
