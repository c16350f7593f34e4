// The memory-picture conversion against the BT.709 limited-range formula in
// floating point, on sizes that run the wide loop, its remainder, and odd
// last columns and rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "video/BgraToI420.h"

namespace {

// BT.709 weights of red and blue; green takes the rest, 1 - 0.2126 - 0.0722 = 0.7152.
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;

struct Yuv {
  double y, u, v;
};

// Exact BT.709 limited range of a full-range RGB colour.
Yuv Reference(double r, double g, double b) {
  // Luma in 0..255 is squeezed to 16..235 by 219/255. Each colour difference spans -127.5..127.5
  // and is scaled by 224/255 around 128. Worked example: pure red 191 gives luma 40.6 and Y 16 +
  // 34.9 = 50.9, which the solid-colour case expects as 51.
  const double luma = kr * r + (1.0 - kr - kb) * g + kb * b;
  return Yuv{16.0 + luma * 219.0 / 255.0,
             128.0 + (b - luma) / (2.0 * (1.0 - kb)) * 224.0 / 255.0,
             128.0 + (r - luma) / (2.0 * (1.0 - kr)) * 224.0 / 255.0};
}

// Chroma planes have half the width and height, rounded up. With w=33, h=7 and padding 5, the Y
// stride is 38, the chroma stride is 17 + 5 = 22, and there are 4 chroma rows. Filling with 0xEE
// shows any byte the converter should not have written.
struct Planes {
  int width, height, y_stride, c_stride;
  std::vector<uint8_t> y, u, v;
  Planes(int w, int h, int padding)
      : width(w),
        height(h),
        y_stride(w + padding),
        c_stride((w + 1) / 2 + padding),
        y(static_cast<size_t>(y_stride) * h, 0xEE),
        u(static_cast<size_t>(c_stride) * ((h + 1) / 2), 0xEE),
        v(u.size(), 0xEE) {}
};

// Source rows carry 12 spare bytes past width*4, so a converter that assumes tightly packed rows
// reads the wrong pixels.
TEST(BgraToI420, MatchesTheBt709LimitedFormulaWithinOne) {
  struct Size {
    int width, height;
  };
  // 320: the wide loop alone; 50: 16 pixels of it and a remainder; odd
  // columns and rows; a single pixel.
  const Size sizes[] = {{320, 240}, {50, 6}, {33, 7}, {1, 1}, {3, 1}};
  // A fixed seed makes every run convert the same random pixels, alpha bytes included.
  std::mt19937 random(7);
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int pitch = size.width * 4 + 12;
    std::vector<uint8_t> bgra(static_cast<size_t>(pitch) * size.height);
    for (uint8_t& byte : bgra) byte = static_cast<uint8_t>(random());
    Planes out(size.width, size.height, /*padding=*/5);
    ASSERT_TRUE(castvault::BgraToI420Bt709(bgra.data(), pitch, out.y.data(), out.y_stride,
                                           out.u.data(), out.c_stride, out.v.data(),
                                           out.c_stride, size.width, size.height));
    // Returns the first byte of a pixel in BGRA order: p[0] is blue, p[1] green and p[2] red.
    auto pixel = [&](int x, int y) { return &bgra[static_cast<size_t>(y) * pitch + x * 4]; };
    int worst = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const uint8_t* p = pixel(x, y);
        const double want = Reference(p[2], p[1], p[0]).y;
        const int got = out.y[static_cast<size_t>(y) * out.y_stride + x];
        ASSERT_LE(std::fabs(got - want), 1.0) << "Y at " << x << "," << y;
        // Keeps the largest Y error in hundredths, so 0.37 becomes 37, and reports it once per
        // width; all the widths in the list differ.
        worst = std::max(worst, static_cast<int>(std::lround(std::fabs(got - want) * 100)));
      }
      // Padding behind the row stays untouched.
      EXPECT_EQ(out.y[static_cast<size_t>(y) * out.y_stride + size.width], 0xEE);
    }
    for (int cy = 0; cy < (size.height + 1) / 2; ++cy) {
      for (int cx = 0; cx < (size.width + 1) / 2; ++cx) {
        // Mean of the block; a missing column or row repeats the last one.
        double r = 0, g = 0, b = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // Clamping stands in for the missing neighbours. For width 33, block cx=16 asks for
            // column 33, gets column 32 again, and that column counts twice in the mean.
            const uint8_t* p = pixel(std::min(2 * cx + dx, size.width - 1),
                                     std::min(2 * cy + dy, size.height - 1));
            b += p[0] / 4.0;
            g += p[1] / 4.0;
            r += p[2] / 4.0;
          }
        }
        const Yuv want = Reference(r, g, b);
        const size_t at = static_cast<size_t>(cy) * out.c_stride + cx;
        ASSERT_LE(std::fabs(out.u[at] - want.u), 1.0) << "Cb at " << cx << "," << cy;
        ASSERT_LE(std::fabs(out.v[at] - want.v), 1.0) << "Cr at " << cx << "," << cy;
      }
    }
    RecordProperty("worst_y_error_x100_" + std::to_string(size.width), worst);
  }
}

// Each colour fills the whole picture, so every 2x2 block averages to the same colour and each
// plane must hold a single exact value.
TEST(BgraToI420, SolidColoursTakeTheirBt709Values) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;  // BT.709 limited range
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128},
      {191, 0, 0, 51, 109, 212},    {0, 191, 0, 133, 63, 52},
      {0, 0, 191, 28, 212, 120},    {128, 128, 128, 126, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
    const int width = 34;  // the wide loop and the plain one
    const int height = 4;
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i] = c.b;
      bgra[i + 1] = c.g;
      bgra[i + 2] = c.r;
      bgra[i + 3] = 255;
    }
    // Without padding the vectors are exactly the planes, so the loops below check every byte
    // written.
    Planes out(width, height, 0);
    ASSERT_TRUE(castvault::BgraToI420Bt709(bgra.data(), width * 4, out.y.data(), out.y_stride,
                                           out.u.data(), out.c_stride, out.v.data(), out.c_stride,
                                           width, height));
    for (uint8_t y : out.y) ASSERT_EQ(y, c.y);
    for (uint8_t u : out.u) ASSERT_EQ(u, c.u);
    for (uint8_t v : out.v) ASSERT_EQ(v, c.v);
  }
}

TEST(BgraToI420, RefusesWhatItCannotRead) {
  // The buffers are sized exactly for 16x2: 32 Y bytes, and a single chroma row of 8 bytes in each
  // of U and V.
  std::vector<uint8_t> bgra(16 * 4 * 2), y(16 * 2), u(8), v(8);
  EXPECT_FALSE(castvault::BgraToI420Bt709(nullptr, 64, y.data(), 16, u.data(), 8, v.data(), 8,
                                          16, 2));
  // A pitch of 60 is less than 16 pixels times 4 bytes.
  EXPECT_FALSE(castvault::BgraToI420Bt709(bgra.data(), 60, y.data(), 16, u.data(), 8, v.data(),
                                          8, 16, 2));
  // A U stride of 7 is less than (16 + 1) / 2 = 8.
  EXPECT_FALSE(castvault::BgraToI420Bt709(bgra.data(), 64, y.data(), 16, u.data(), 7, v.data(),
                                          8, 16, 2));
  EXPECT_FALSE(castvault::BgraToI420Bt709(bgra.data(), 64, y.data(), 16, u.data(), 8, v.data(),
                                          8, 0, 2));
  // The same buffers with valid arguments succeed, so each refusal above comes only from its one
  // changed argument.
  EXPECT_TRUE(castvault::BgraToI420Bt709(bgra.data(), 64, y.data(), 16, u.data(), 8, v.data(), 8,
                                         16, 2));
}

}  // namespace
