#include "media/MakeFramePacket.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

std::shared_ptr<FramePacket> MakeFramePacket(int payload_size) {
  const int64_t header = static_cast<int64_t>(sizeof(FramePacket));
  const int64_t payload = payload_size < 0 ? 0 : payload_size;
  // The block size saturates instead of wrapping; a payload that no longer
  // fits behind the header is refused rather than handed out short.
  int64_t block = header + payload;
  if (block > std::numeric_limits<int32_t>::max()) block = std::numeric_limits<int32_t>::max();
  if (block - header < payload) return nullptr;
  void* memory = std::malloc(static_cast<size_t>(block));
  if (!memory) return nullptr;
  auto* packet = new (memory) FramePacket{};
  packet->data = static_cast<uint8_t*>(memory) + header;
  packet->media_type = -1;
  packet->pts_samples = FramePacket::kNoSamples;
  try {
    return std::shared_ptr<FramePacket>(packet, [](FramePacket* p) {
      p->~FramePacket();
      std::free(p);
    });
  } catch (const std::bad_alloc&) {
    // The constructor has already run the deleter on the block.
    return nullptr;
  }
}
