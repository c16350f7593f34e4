/*
 * Checks that MakeFramePacket places the payload in the same block, right after the FramePacket
 * header, and starts every field at a neutral value. It also checks that sizes overflowing the
 * block are refused and that the packet lives as long as any shared holder.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "media/MakeFramePacket.h"

TEST(MakeFramePacket, PayloadLivesRightBehindTheHeaderWithNeutralFields) {
  for (int size : {0, 1, 4096}) {
    std::shared_ptr<FramePacket> packet = MakeFramePacket(size);
    ASSERT_TRUE(packet) << size;
    // The payload address is the header address plus sizeof(FramePacket), so header and data are
    // one allocation.
    EXPECT_EQ(packet->data, reinterpret_cast<uint8_t*>(packet.get()) + sizeof(FramePacket)) << size;
    EXPECT_EQ(packet->media_type, -1);
    EXPECT_EQ(packet->size, 0);
    EXPECT_EQ(packet->pts, 0);
    EXPECT_EQ(packet->dts, 0);
    EXPECT_EQ(packet->first_frame_pts, 0);
    EXPECT_EQ(packet->index, 0);
    EXPECT_FALSE(packet->keyframe);
    EXPECT_EQ(packet->pts_samples, FramePacket::kNoSamples);  // no sample time known
    if (size > 0) {
      std::memset(packet->data, 0xAB, static_cast<size_t>(size));  // the whole payload is ours
      EXPECT_EQ(packet->data[size - 1], 0xAB);
    }
  }
}

TEST(MakeFramePacket, NegativeSizeGivesAnEmptyPacketAndAbsurdSizesNone) {
  // A negative size behaves like zero: a packet whose payload pointer still sits right after the
  // header.
  std::shared_ptr<FramePacket> negative = MakeFramePacket(-5);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->data, reinterpret_cast<uint8_t*>(negative.get()) + sizeof(FramePacket));
  // A payload that would push the block past INT32_MAX cannot be delivered
  // whole: no packet rather than a short one.
  EXPECT_FALSE(MakeFramePacket(INT_MAX));
  // This size plus the header is exactly INT_MAX + 1, the smallest total that is refused.
  EXPECT_FALSE(MakeFramePacket(INT_MAX - static_cast<int>(sizeof(FramePacket)) + 1));
}

TEST(MakeFramePacket, SharedHoldersKeepThePacketAlive) {
  std::weak_ptr<FramePacket> watch;
  std::shared_ptr<FramePacket> cache_copy;
  {
    std::shared_ptr<FramePacket> packet = MakeFramePacket(16);
    watch = packet;
    cache_copy = packet;
  }
  EXPECT_FALSE(watch.expired());
  cache_copy.reset();
  EXPECT_TRUE(watch.expired());
}
