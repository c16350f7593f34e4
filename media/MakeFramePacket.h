// MakeFramePacket: a FramePacket and its payload in one heap block.
#pragma once

#include <memory>

#include "castvault/FramePacket.h"

// Returns a packet with every field zero except `data` (pointing at the
// payload, right behind the structure) and `media_type` (-1); the caller sets
// `size`. The payload is not cleared. One block holds both; the deleter frees
// it.
//
// A negative size is taken as 0 (a valid empty packet). The block size
// saturates at INT32_MAX instead of wrapping; a payload that does not fit
// behind the header then, or a block that cannot be allocated, gives an empty
// pointer: callers check it and drop the frame. Nothing is thrown.
std::shared_ptr<FramePacket> MakeFramePacket(int payload_size);
