// The conversion of memory pictures for the encoders: full-range BGRA to
// I420 with the BT.709 matrix, limited range. Every encoder's SPS declares
// that description (BT.709 primaries, transfer and matrix, limited range),
// the GPU paths' video processor produces the same, and players assume it
// for HD, so one picture looks the same whatever path encoded it.
#pragma once

#include <cstdint>

namespace castvault {

// Converts `width` x `height` pixels of packed BGRA (bytes B, G, R, A; alpha
// ignored) into the three planes. Y is computed per pixel (16-235); Cb and
// Cr (16-240) from the mean of each 2x2 block, an odd last column or row
// counting its pixels twice. Strides are in bytes. Results are rounded to
// the nearest value: within 1 of the exact formula.
//
// Returns false, writing nothing, when a pointer is null, a size is not
// positive or a stride is too small for the width. Thread-safe (no state);
// uses AVX2 where the processor has it, with the same results.
bool BgraToI420Bt709(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride,
                     uint8_t* u, int u_stride, uint8_t* v, int v_stride, int width, int height);

// The reverse, for memory pictures that go to an encoder as textures: I420
// in BT.709 limited range to full-range BGRA (alpha 255), each chroma sample
// serving its 2x2 block. Rounded to the nearest value and clipped to 0-255,
// so that a colour comes back through BgraToI420Bt709 (or the video
// processor) within 1. Same checks and threads as above.
bool I420Bt709ToBgra(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                     const uint8_t* v, int v_stride, uint8_t* bgra, int bgra_stride, int width,
                     int height);

}  // namespace castvault
