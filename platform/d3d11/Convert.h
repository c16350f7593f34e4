// BGRA to NV12 conversion of the video processor. Internal to
// libcastvault_d3d11.so.
#pragma once

#include <cstdint>
#include <vector>

namespace d3d11sw {

// Fixed-point coefficients of one RGB to YCbCr conversion (14 fraction bits).
struct YuvMatrix {
  int32_t y_r, y_g, y_b;
  int32_t u_r, u_g, u_b;
  int32_t v_r, v_g, v_b;
  int32_t y_offset;  // 16 (limited range) or 0 (full range)
};

// BT.601 (kr 0.299, kb 0.114) or BT.709 (kr 0.2126, kb 0.0722), limited range
// (Y 16-235, Cb/Cr 16-240) or full range, from full-range RGB.
YuvMatrix MakeYuvMatrix(bool bt709, bool full_range);

// Converts a full-range BGRA picture (even width and height) to NV12: Y per
// pixel, Cb/Cr from the average of each 2x2 block. Pitches in bytes.
void BgraToNv12(const uint8_t* bgra, int bgra_pitch, int width, int height, uint8_t* y,
                int y_pitch, uint8_t* uv, int uv_pitch, const YuvMatrix& matrix);

// Scales a BGRA picture bilinearly (pixel centres aligned, edges clamped).
// Flat areas keep their exact value. `scratch` holds the column tables
// between calls.
void ScaleBgraBilinear(const uint8_t* source, int source_pitch, int source_width,
                       int source_height, uint8_t* destination, int destination_pitch,
                       int destination_width, int destination_height,
                       std::vector<int32_t>* scratch);

}  // namespace d3d11sw
