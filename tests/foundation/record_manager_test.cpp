/*
 * Checks RecordManager's logging and teardown through a LogCapture that replaces m_logCallback and
 * records each level and text. The manager still logs while it is destroyed, so each capture is
 * declared before its manager and outlives it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "castvault/RecordManager.h"

namespace {

struct LogCapture {
  std::vector<std::pair<int, std::string>> lines;
  void Attach(RecordManager& manager) {
    manager.m_logCallback = [this](int level, std::string text) { lines.emplace_back(level, text); };
  }
  int Count(const std::string& text) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto& line) { return line.second == text; }));
  }
};

}  // namespace

TEST(RecordManagerLog, CutsAt1023CharactersAndReturnsTheText) {
  LogCapture log;  // outlives the manager, whose teardown still logs
  RecordManager manager;
  log.Attach(manager);
  std::string long_text(3000, 'x');
  // 3000 characters are cut to 1023, and Log returns the same cut text it delivered.
  std::string returned = manager.Log(3, "%s", long_text.c_str());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, 3);
  EXPECT_EQ(log.lines[0].second.size(), 1023u);
  EXPECT_EQ(returned, log.lines[0].second);
}

TEST(RecordManagerLog, WithoutCallbackStillFormats) {
  RecordManager manager;
  EXPECT_EQ(manager.Log(4, "code %d in %s", -10, "file"), "code -10 in file");
}

TEST(RecordManagerLog, MaskLogDeliversPreformattedTextAndIgnoresNullUser) {
  LogCapture log;  // outlives the manager, whose teardown still logs
  RecordManager manager;
  log.Attach(manager);
  // MaskLog does no formatting: the % signs reach the callback unchanged, and a null user pointer
  // drops the line.
  RecordManager::MaskLog(4, "100%s done %d", &manager);
  RecordManager::MaskLog(3, "lost", nullptr);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], std::make_pair(4, std::string("100%s done %d")));
}

TEST(RecordManagerLifecycle, DestroyOnAFreshObjectOnlyStopsTheClipWriters) {
  LogCapture log;  // outlives the manager, whose teardown still logs
  RecordManager manager;
  log.Attach(manager);
  manager.Destroy();
  // A second Destroy on a fresh object must do no harm, and neither call may report deleting
  // encode threads that were never made.
  manager.Destroy();
  EXPECT_EQ(log.Count("RecordManager::Destroy recorder video encode thread deleted."), 0);
  EXPECT_EQ(log.Count("RecordManager::Destroy recorder audio encode thread deleted."), 0);
  for (const auto& line : log.lines) {
    // rfind with position 0 is a prefix test: every line must start with that name as written.
    EXPECT_EQ(line.second.rfind("RecorderCacheList::StopWirteThread", 0), 0u) << line.second;
  }
}

TEST(RecordManagerLifecycle, FactoryObjectIsDeletedThroughTheInterface) {
  // A fresh factory object reports no D3D11 hardware encode and no caching, already has an audio
  // cache, and accepts a null trace before it is deleted through the base pointer.
  RecordManager* manager = CreateRecordManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(manager->IsSupportD3D11HWEncode());
  EXPECT_FALSE(manager->isCaching());
  EXPECT_NE(manager->getAudioCacheData(), nullptr);
  manager->SetTrace(nullptr);
  delete manager;
}
