/*
 * Converts between packed BGRA and planar I420 in integer fixed point: each coefficient is scaled
 * by 256, and each result gets 128 added for rounding and is shifted right by 8. BgraToI420 walks
 * the picture in 2x2 blocks. It writes four luma samples per block, plus one U and one V taken
 * from the block's rounded average colour. I420ToBgra goes pixel by pixel and shares each chroma
 * sample across its 2x2 block.
 */
#include "ColorConvert.h"

namespace demo {

namespace {

// Saturates to 0..255, because the chroma and RGB formulas can leave that range for strong
// colours.
inline uint8_t Clamp(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// The weights sum to 220. White gives (56100 + 128) >> 8 = 219, plus 16 = 235, and black gives 16,
// so luma stays within 16..235 and needs no clamp.
inline uint8_t LumaOf(int r, int g, int b) {
  return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

}  // namespace

void BgraToI420(const uint8_t* bgra, int bgra_stride, int width, int height, uint8_t* y,
                int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  // Relies on the header's even height: each iteration reads two BGRA rows and writes two Y rows
  // and one chroma row.
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = bgra + static_cast<long>(row) * bgra_stride;
    const uint8_t* bottom = top + bgra_stride;
    uint8_t* y_top = y + static_cast<long>(row) * y_stride;
    uint8_t* y_bottom = y_top + y_stride;
    uint8_t* u_row = u + static_cast<long>(row / 2) * u_stride;
    uint8_t* v_row = v + static_cast<long>(row / 2) * v_stride;
    for (int col = 0; col < width; col += 2) {
      // Top-left, top-right, bottom-left, bottom-right; pixels are 4 bytes with B, G, R at offsets
      // 0, 1, 2, and alpha is ignored.
      const uint8_t* p[4] = {top + col * 4, top + col * 4 + 4, bottom + col * 4,
                             bottom + col * 4 + 4};
      int r_sum = 0;
      int g_sum = 0;
      int b_sum = 0;
      for (const uint8_t* px : p) {
        b_sum += px[0];
        g_sum += px[1];
        r_sum += px[2];
      }
      y_top[col] = LumaOf(p[0][2], p[0][1], p[0][0]);
      y_top[col + 1] = LumaOf(p[1][2], p[1][1], p[1][0]);
      y_bottom[col] = LumaOf(p[2][2], p[2][1], p[2][0]);
      y_bottom[col + 1] = LumaOf(p[3][2], p[3][1], p[3][0]);
      // Adding 2 before the shift rounds the average of the four pixels to the nearest value.
      const int r = (r_sum + 2) >> 2;
      const int g = (g_sum + 2) >> 2;
      const int b = (b_sum + 2) >> 2;
      u_row[col / 2] = Clamp(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128);
      // For grey (r = g = b) the V weights sum to zero, so V comes out exactly 128.
      v_row[col / 2] = Clamp(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
    }
  }
}

void I420ToBgra(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                int v_stride, int width, int height, uint8_t* bgra, int bgra_stride) {
  for (int row = 0; row < height; ++row) {
    const uint8_t* y_row = y + static_cast<long>(row) * y_stride;
    const uint8_t* u_row = u + static_cast<long>(row / 2) * u_stride;
    const uint8_t* v_row = v + static_cast<long>(row / 2) * v_stride;
    uint8_t* out = bgra + static_cast<long>(row) * bgra_stride;
    for (int col = 0; col < width; ++col) {
      // Removes the limited-range offsets before the matrix.
      const int c = y_row[col] - 16;
      const int d = u_row[col / 2] - 128;
      const int e = v_row[col / 2] - 128;
      // Y = 235 gives c = 219, and 298 * 219 + 128 = 65390, which shifts to 255, so limited-range
      // white returns to full white.
      out[col * 4 + 0] = Clamp((298 * c + 541 * d + 128) >> 8);
      out[col * 4 + 1] = Clamp((298 * c - 55 * d - 136 * e + 128) >> 8);
      out[col * 4 + 2] = Clamp((298 * c + 459 * e + 128) >> 8);
      out[col * 4 + 3] = 255;
    }
  }
}

}  // namespace demo
