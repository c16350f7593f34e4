/*
 * Tests for AudioCacheData that read its m_chunks queue directly. Push stores a copy of the bytes
 * with their tag, but only while the cache is enabled and not paused. Clear empties the queue, and
 * chunks pushed during a pause are dropped rather than kept for later.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "castvault/AudioCacheData.h"

namespace {

TEST(AudioCacheData, PushAcceptsOnlyWhileEnabledAndNotPaused) {
  struct Case {
    bool enabled, paused, accepted;
  };
  // These are all four enabled/paused combinations. Only {true, false} should leave one chunk;
  // disabled wins even when not paused.
  const Case cases[] = {
      {false, false, false}, {false, true, false}, {true, true, false}, {true, false, true}};
  const uint8_t bytes[3] = {1, 2, 3};
  for (const Case& c : cases) {
    AudioCacheData cache;
    cache.SetEnabled(c.enabled);
    cache.SetPaused(c.paused);
    cache.Push(bytes, sizeof(bytes), /*tag=*/7);
    EXPECT_EQ(cache.m_chunks.size(), c.accepted ? 1u : 0u)
        << "enabled " << c.enabled << " paused " << c.paused;
  }
}

TEST(AudioCacheData, PushKeepsACopyWithItsTagInOrder) {
  AudioCacheData cache;
  cache.SetEnabled(true);
  std::vector<uint8_t> first = {10, 20, 30, 40};
  std::vector<uint8_t> second = {50};
  cache.Push(first.data(), static_cast<int32_t>(first.size()), /*tag=*/-3);
  cache.Push(second.data(), static_cast<int32_t>(second.size()), /*tag=*/99);
  first[0] = 0;  // the cache holds its own bytes

  ASSERT_EQ(cache.m_chunks.size(), 2u);
  const AudioChunk& a = cache.m_chunks.front();
  const AudioChunk& b = cache.m_chunks.back();
  EXPECT_EQ(a.tag, -3);
  ASSERT_EQ(a.size, 4);
  // A different pointer from the caller's buffer, together with the unchanged values after
  // first[0] was zeroed, shows a copy was stored.
  EXPECT_NE(a.data, first.data());
  EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + a.size), (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(b.tag, 99);
  ASSERT_EQ(b.size, 1);
  EXPECT_EQ(b.data[0], 50);
}

TEST(AudioCacheData, ZeroBytePushWhileEnabledAppendsAnEmptyChunk) {
  AudioCacheData cache;
  cache.SetEnabled(true);
  // A null pointer with size 0 is still appended while enabled, as a chunk of size 0 that keeps
  // its tag.
  cache.Push(nullptr, 0, /*tag=*/5);
  ASSERT_EQ(cache.m_chunks.size(), 1u);
  EXPECT_EQ(cache.m_chunks.front().size, 0);
  EXPECT_EQ(cache.m_chunks.front().tag, 5);
}

TEST(AudioCacheData, ClearEmptiesTheQueueAndIsHarmlessWhenEmpty) {
  AudioCacheData cache;
  // This is Clear on a cache that was never filled.
  cache.Clear();
  EXPECT_TRUE(cache.m_chunks.empty());
  cache.SetEnabled(true);
  const uint8_t bytes[2] = {1, 2};
  for (int i = 0; i < 3; ++i) cache.Push(bytes, sizeof(bytes), i);
  ASSERT_EQ(cache.m_chunks.size(), 3u);
  cache.Clear();
  EXPECT_EQ(cache.m_chunks.size(), 0u);
  cache.Push(bytes, sizeof(bytes), 4);  // still usable
  EXPECT_EQ(cache.m_chunks.size(), 1u);
}

TEST(AudioCacheData, NothingFromAPausedIntervalStays) {
  AudioCacheData cache;
  cache.SetEnabled(true);
  const uint8_t bytes[1] = {0};
  cache.Push(bytes, 1, /*tag=*/1);
  cache.SetPaused(true);
  // Tags 2 and 3 fall in the pause and are dropped, not held until resume, so only 1 and 4 remain.
  cache.Push(bytes, 1, /*tag=*/2);
  cache.Push(bytes, 1, /*tag=*/3);
  cache.SetPaused(false);
  cache.Push(bytes, 1, /*tag=*/4);
  std::vector<int32_t> tags;
  for (const AudioChunk& chunk : cache.m_chunks) tags.push_back(chunk.tag);
  EXPECT_EQ(tags, (std::vector<int32_t>{1, 4}));
}

}  // namespace
