// BGRA <-> I420 conversions of the demo's sources (BT.709, limited range, as
// the library converts BGRA itself and takes a host's I420). Width and height are even; strides are
// in bytes and may exceed the row length.
#pragma once

#include <cstdint>

namespace demo {

void BgraToI420(const uint8_t* bgra, int bgra_stride, int width, int height, uint8_t* y,
                int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride);

void I420ToBgra(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                int v_stride, int width, int height, uint8_t* bgra, int bgra_stride);

}  // namespace demo
