/*
 * Scales a BGRA picture bilinearly in 8-bit fixed point. SourcePosition maps the centre of a
 * destination column or row to a source index and a weight for the next pixel. ScaleBgraBilinear
 * computes these once per column into the caller's scratch vector and once per row, then blends
 * the four neighbours of each channel.
 */
#include "platform/d3d11/Scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace d3d11sw {
namespace {

constexpr int kWeightBits = 8;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// Position of destination pixel i in the source, as a lower index and the
// weight of the next one (kWeightBits fraction).
void SourcePosition(int i, int source_size, int destination_size, int32_t* index,
                    int32_t* weight) {
  // Centres are aligned. For source 4 and destination 2, i=0 gives 0.5*2-0.5 = 0.5, so index 0
  // with weight 128, and i=1 gives 2.5, so index 2 with weight 128.
  const double position =
      (i + 0.5) * static_cast<double>(source_size) / destination_size - 0.5;
  // Positions before the first source centre clamp to pixel 0 with no weight, so the index is
  // never negative.
  if (position <= 0) {
    *index = 0;
    *weight = 0;
    return;
  }
  int32_t lower = static_cast<int32_t>(position);
  int32_t w = static_cast<int32_t>(std::lround((position - lower) * kWeightOne));
  // Rounding can give a full weight, as a fraction of 0.999 gives 256; that becomes the next index
  // with weight 0, so the weight stays below kWeightOne.
  if (w == kWeightOne) {
    ++lower;
    w = 0;
  }
  // Past the last centre, the last pixel is used with weight 0, so the right or lower neighbour
  // adds nothing.
  if (lower >= source_size - 1) {
    lower = source_size - 1;
    w = 0;
  }
  *index = lower;
  *weight = w;
}

}  // namespace

void ScaleBgraBilinear(const uint8_t* source, int source_pitch, int source_width,
                       int source_height, uint8_t* destination, int destination_pitch,
                       int destination_width, int destination_height,
                       std::vector<int32_t>* scratch) {
  // Column tables: byte offset of the left pixel, of the right one, weight.
  scratch->resize(static_cast<size_t>(destination_width) * 3);
  int32_t* left = scratch->data();
  int32_t* right = left + destination_width;
  int32_t* weight = right + destination_width;
  for (int x = 0; x < destination_width; ++x) {
    int32_t index = 0;
    SourcePosition(x, source_width, destination_width, &index, &weight[x]);
    left[x] = index * 4;
    right[x] = std::min(index + 1, source_width - 1) * 4;
  }
  // This is half of the 1<<16 scale of two combined weights, so the shift rounds to nearest. A
  // flat value v gives (v*65536+32768)>>16 = v.
  constexpr int32_t kRound = 1 << (2 * kWeightBits - 1);
  for (int y = 0; y < destination_height; ++y) {
    int32_t row = 0;
    int32_t wy = 0;
    SourcePosition(y, source_height, destination_height, &row, &wy);
    const uint8_t* top = source + static_cast<ptrdiff_t>(row) * source_pitch;
    const uint8_t* bottom =
        source + static_cast<ptrdiff_t>(std::min(row + 1, source_height - 1)) * source_pitch;
    uint8_t* out = destination + static_cast<ptrdiff_t>(y) * destination_pitch;
    for (int x = 0; x < destination_width; ++x) {
      const int32_t wx = weight[x];
      for (int c = 0; c < 4; ++c) {
        const int32_t upper = top[left[x] + c] * (kWeightOne - wx) + top[right[x] + c] * wx;
        const int32_t lower =
            bottom[left[x] + c] * (kWeightOne - wx) + bottom[right[x] + c] * wx;
        out[4 * x + c] =
            static_cast<uint8_t>((upper * (kWeightOne - wy) + lower * wy + kRound) >>
                                 (2 * kWeightBits));
      }
    }
  }
}

}  // namespace d3d11sw
