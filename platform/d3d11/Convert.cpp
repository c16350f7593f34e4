// The loops are plain fixed-point arithmetic that the compiler vectorises;
// each row function is built for AVX2 and for the baseline, chosen at load
// time.
#include "platform/d3d11/Convert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace d3d11sw {
namespace {

constexpr int kShift = 14;

int32_t Fixed(double value) { return static_cast<int32_t>(std::lround(value * (1 << kShift))); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define D3D11SW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define D3D11SW_CLONES
#endif

}  // namespace

// Row functions, with external linkage for their load-time clones.
namespace convert_rows {

D3D11SW_CLONES
void LumaRow(const uint8_t* __restrict bgra, uint8_t* __restrict y, int width,
             const YuvMatrix m) {
  const int32_t bias = (m.y_offset << kShift) + (1 << (kShift - 1));
  for (int x = 0; x < width; ++x) {
    const int32_t b = bgra[4 * x];
    const int32_t g = bgra[4 * x + 1];
    const int32_t r = bgra[4 * x + 2];
    const int32_t value = (m.y_r * r + m.y_g * g + m.y_b * b + bias) >> kShift;
    y[x] = static_cast<uint8_t>(std::min(value, 255));
  }
}

// One row of interleaved Cb/Cr from two rows of BGRA.
D3D11SW_CLONES
void ChromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
               uint8_t* __restrict uv, int half_width, const YuvMatrix m) {
  // The sums of a 2x2 block are four times the average: two more bits.
  constexpr int kSumShift = kShift + 2;
  const int32_t bias = (128 << kSumShift) + (1 << (kSumShift - 1));
  for (int x = 0; x < half_width; ++x) {
    const int32_t b = top[8 * x] + top[8 * x + 4] + bottom[8 * x] + bottom[8 * x + 4];
    const int32_t g = top[8 * x + 1] + top[8 * x + 5] + bottom[8 * x + 1] + bottom[8 * x + 5];
    const int32_t r = top[8 * x + 2] + top[8 * x + 6] + bottom[8 * x + 2] + bottom[8 * x + 6];
    const int32_t u = (m.u_r * r + m.u_g * g + m.u_b * b + bias) >> kSumShift;
    const int32_t v = (m.v_r * r + m.v_g * g + m.v_b * b + bias) >> kSumShift;
    uv[2 * x] = static_cast<uint8_t>(std::clamp(u, 0, 255));
    uv[2 * x + 1] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
}

}  // namespace convert_rows

YuvMatrix MakeYuvMatrix(bool bt709, bool full_range) {
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double y_scale = full_range ? 1.0 : 219.0 / 255.0;
  const double c_scale = full_range ? 1.0 : 224.0 / 255.0;
  const double cb = c_scale / (2.0 * (1.0 - kb));
  const double cr = c_scale / (2.0 * (1.0 - kr));
  YuvMatrix m{};
  m.y_r = Fixed(kr * y_scale);
  m.y_g = Fixed(kg * y_scale);
  m.y_b = Fixed(kb * y_scale);
  m.u_r = Fixed(-kr * cb);
  m.u_g = Fixed(-kg * cb);
  m.u_b = Fixed((1.0 - kb) * cb);
  m.v_r = Fixed((1.0 - kr) * cr);
  m.v_g = Fixed(-kg * cr);
  m.v_b = Fixed(-kb * cr);
  m.y_offset = full_range ? 0 : 16;
  return m;
}

void BgraToNv12(const uint8_t* bgra, int bgra_pitch, int width, int height, uint8_t* y,
                int y_pitch, uint8_t* uv, int uv_pitch, const YuvMatrix& matrix) {
  for (int row = 0; row < height; ++row) {
    convert_rows::LumaRow(bgra + static_cast<ptrdiff_t>(row) * bgra_pitch,
            y + static_cast<ptrdiff_t>(row) * y_pitch, width, matrix);
  }
  for (int row = 0; row < height / 2; ++row) {
    const uint8_t* top = bgra + static_cast<ptrdiff_t>(2 * row) * bgra_pitch;
    convert_rows::ChromaRow(top, top + bgra_pitch, uv + static_cast<ptrdiff_t>(row) * uv_pitch, width / 2,
              matrix);
  }
}

namespace {

constexpr int kWeightBits = 8;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// Position of destination pixel i in the source, as a lower index and the
// weight of the next one (kWeightBits fraction).
void SourcePosition(int i, int source_size, int destination_size, int32_t* index,
                    int32_t* weight) {
  const double position =
      (i + 0.5) * static_cast<double>(source_size) / destination_size - 0.5;
  if (position <= 0) {
    *index = 0;
    *weight = 0;
    return;
  }
  int32_t lower = static_cast<int32_t>(position);
  int32_t w = static_cast<int32_t>(std::lround((position - lower) * kWeightOne));
  if (w == kWeightOne) {
    ++lower;
    w = 0;
  }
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
