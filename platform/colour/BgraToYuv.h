// The BGRA to YCbCr converter of the library and of its software Direct3D 11
// layer: the memory road (BGRA pictures to I420 for x264) and the video
// processor (BGRA textures to NV12) both convert through it, so a picture
// takes the same values whichever road it goes.
//
// Full-range BGRA (bytes B, G, R, A; alpha ignored) in. Y is computed per
// pixel; Cb and Cr from the mean of each 2x2 block, an odd last column or row
// counting its pixels twice. Arithmetic is fixed point with 14-bit
// coefficients and 32-bit sums, rounded to the nearest value: within 1 of the
// exact formula. On x86-64 processors with AVX2 a wide loop does 16 pixels of
// two rows at a time with the same arithmetic, so every processor gives the
// same bytes.
//
// Threads: every function may be called from any thread at once (no state
// beyond constant tables).
#pragma once

#include <cstdint>

namespace colour {

// Fixed-point coefficients of one full-range RGB to YCbCr conversion (14
// fraction bits).
struct YuvMatrix {
  int32_t y_r, y_g, y_b;
  int32_t u_r, u_g, u_b;
  int32_t v_r, v_g, v_b;
  int32_t y_offset;  // 16 (limited range) or 0 (full range)
};

// BT.601 (kr 0.299, kb 0.114) or BT.709 (kr 0.2126, kb 0.0722), limited range
// (Y 16-235, Cb/Cr 16-240) or full range.
YuvMatrix MakeYuvMatrix(bool bt709, bool full_range);

// BT.709, limited range: what every file of the library declares in its SPS.
const YuvMatrix& Bt709Limited();

// Converts `width` x `height` pixels into three planes (I420: Cb and Cr of
// (width + 1) / 2 x (height + 1) / 2). Strides are in bytes.
//
// Returns false, writing nothing, when a pointer is null, a size is not
// positive or a stride is too small for the width.
bool BgraToI420(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* u,
                int u_stride, uint8_t* v, int v_stride, int width, int height,
                const YuvMatrix& matrix);

// The same into NV12: the Y plane and one plane of interleaved Cb, Cr pairs.
// Returns false, writing nothing, on the same faults.
bool BgraToNv12(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* uv,
                int uv_stride, int width, int height, const YuvMatrix& matrix);

// The reverse, for memory pictures that go to an encoder as textures: I420
// in BT.709 limited range to full-range BGRA (alpha 255), each chroma sample
// serving its 2x2 block. Rounded to the nearest value and clipped to 0-255,
// so that a colour comes back through BgraToI420 (or the video processor)
// within 1. Returns false, writing nothing, on the same faults as above.
bool I420Bt709ToBgra(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                     const uint8_t* v, int v_stride, uint8_t* bgra, int bgra_stride, int width,
                     int height);

}  // namespace colour
