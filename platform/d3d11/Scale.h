// Scaling of the video processor (its conversion to NV12 is
// platform/colour/BgraToYuv.h). Internal to libcastvault_d3d11.so.
#pragma once

#include <cstdint>
#include <vector>

namespace d3d11sw {

// Scales a BGRA picture bilinearly (pixel centres aligned, edges clamped).
// Flat areas keep their exact value. `scratch` holds the column tables
// between calls.
void ScaleBgraBilinear(const uint8_t* source, int source_pitch, int source_width,
                       int source_height, uint8_t* destination, int destination_pitch,
                       int destination_width, int destination_height,
                       std::vector<int32_t>* scratch);

}  // namespace d3d11sw
