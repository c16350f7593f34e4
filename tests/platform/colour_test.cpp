// The BGRA converter against the BT.709 limited-range formula in floating
// point, in both chroma layouts (I420 for the memory road, NV12 for the video
// processor), on sizes that run the wide loop, its remainder, and odd last
// columns and rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/colour/BgraToYuv.h"

namespace {

// Checks the BGRA-to-YUV converter against a floating-point BT.709 limited-range reference. Random
// pictures must land within one code of it in both I420 and NV12, the two layouts must agree
// exactly, solid colours must hit fixed table values, and bad arguments must be refused. Planes
// owns output buffers prefilled with 0xEE and padded per row, so a write past a row's width
// changes a sentinel. Its Cb and Cr accessors hide the difference between separate planes and
// interleaved pairs. Each TEST_P runs once per layout.
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;

struct Yuv {
  double y, u, v;
};

// Exact BT.709 limited range of a full-range RGB colour.
Yuv Reference(double r, double g, double b) {
  // Luma weights the channels by kr, 1-kr-kb and kb; the colour differences are scaled so
  // full-range extremes map to 16..235 for Y and 16..240 for Cb and Cr. White gives luma 255, Y =
  // 16 + 219 = 235 and both chroma values 128.
  const double luma = kr * r + (1.0 - kr - kb) * g + kb * b;
  return Yuv{16.0 + luma * 219.0 / 255.0,
             128.0 + (b - luma) / (2.0 * (1.0 - kb)) * 224.0 / 255.0,
             128.0 + (r - luma) / (2.0 * (1.0 - kr)) * 224.0 / 255.0};
}

enum class Layout { kI420, kNv12 };

const char* Name(Layout layout) { return layout == Layout::kI420 ? "I420" : "NV12"; }

// Lets gtest print the parameter as I420 or NV12 in failure messages.
void PrintTo(Layout layout, std::ostream* out) { *out << Name(layout); }

// The output planes, 0xEE where nothing was written; `padding` bytes behind
// every row.
struct Planes {
  Layout layout;
  int width, height, y_stride, c_stride;
  std::vector<uint8_t> y, u, v;  // NV12: u holds the pairs, v is unused
  // Chroma is half size, rounded up: a 33x7 picture has 17x4 chroma samples, so an I420 chroma row
  // holds 17 bytes and an NV12 row 34 (Cb and Cr interleaved), each followed by `padding` bytes.
  // For NV12, v shrinks to one byte because Cr is read from u.
  Planes(Layout l, int w, int h, int padding)
      : layout(l),
        width(w),
        height(h),
        y_stride(w + padding),
        c_stride((l == Layout::kI420 ? 1 : 2) * ((w + 1) / 2) + padding),
        y(static_cast<size_t>(y_stride) * h, 0xEE),
        u(static_cast<size_t>(c_stride) * ((h + 1) / 2), 0xEE),
        v(l == Layout::kI420 ? u.size() : 1, 0xEE) {}

  // Both converters get the same BT.709 limited matrix and the planes' own strides; the result is
  // whether the converter accepted its arguments.
  bool Convert(const uint8_t* bgra, int bgra_stride) {
    const colour::YuvMatrix& m = colour::Bt709Limited();
    return layout == Layout::kI420
               ? colour::BgraToI420(bgra, bgra_stride, y.data(), y_stride, u.data(), c_stride,
                                    v.data(), c_stride, width, height, m)
               : colour::BgraToNv12(bgra, bgra_stride, y.data(), y_stride, u.data(), c_stride,
                                    width, height, m);
  }
  int Cb(int cx, int cy) const {
    const size_t row = static_cast<size_t>(cy) * c_stride;
    // NV12 stores each chroma sample as a Cb,Cr byte pair, so sample cx starts at byte 2*cx of its
    // row and its Cr follows at the next byte.
    return layout == Layout::kI420 ? u[row + cx] : u[row + 2 * cx];
  }
  int Cr(int cx, int cy) const {
    const size_t row = static_cast<size_t>(cy) * c_stride;
    return layout == Layout::kI420 ? v[row + cx] : u[row + 2 * cx + 1];
  }
};

class BgraToYuvLayouts : public testing::TestWithParam<Layout> {};

INSTANTIATE_TEST_SUITE_P(I420AndNv12, BgraToYuvLayouts,
                         testing::Values(Layout::kI420, Layout::kNv12),
                         [](const testing::TestParamInfo<Layout>& param) {
                           // Names the two instances after their layout, so results read as
                           // .../I420 and .../NV12.
                           return std::string(Name(param.param));
                         });

TEST_P(BgraToYuvLayouts, MatchesTheBt709LimitedFormulaWithinOne) {
  struct Size {
    int width, height;
  };
  // 320: the wide loop alone; 50: 16 pixels of it and a remainder; odd
  // columns and rows; a single pixel.
  const Size sizes[] = {{320, 240}, {50, 6}, {33, 7}, {1, 1}, {3, 1}};
  // A fixed seed makes a failure repeat with the same pixels.
  std::mt19937 random(7);
  const Layout layout = GetParam();
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::string(Name(layout)) + " " + std::to_string(size.width) + "x" +
                 std::to_string(size.height));
    // Twelve bytes of source padding per row make the converter honour the stride rather than
    // assume packed rows.
    const int pitch = size.width * 4 + 12;
    std::vector<uint8_t> bgra(static_cast<size_t>(pitch) * size.height);
    for (uint8_t& byte : bgra) byte = static_cast<uint8_t>(random());
    Planes out(layout, size.width, size.height, /*padding=*/5);
    ASSERT_TRUE(out.Convert(bgra.data(), pitch));
    // Bytes are in B, G, R, A order, so p[2] is red and p[0] is blue.
    auto pixel = [&](int x, int y) { return &bgra[static_cast<size_t>(y) * pitch + x * 4]; };
    int worst = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const uint8_t* p = pixel(x, y);
        const double want = Reference(p[2], p[1], p[0]).y;
        const int got = out.y[static_cast<size_t>(y) * out.y_stride + x];
        // An error of one code is allowed for rounding; `worst` keeps the largest error in
        // hundredths of a code, so an error of 0.37 is kept as 37.
        ASSERT_LE(std::fabs(got - want), 1.0) << "Y at " << x << "," << y;
        worst = std::max(worst, static_cast<int>(std::lround(std::fabs(got - want) * 100)));
      }
      // Padding behind the row stays untouched.
      EXPECT_EQ(out.y[static_cast<size_t>(y) * out.y_stride + size.width], 0xEE);
    }
    // Each chroma sample is compared with the reference of its 2x2 block's mean colour.
    for (int cy = 0; cy < (size.height + 1) / 2; ++cy) {
      for (int cx = 0; cx < (size.width + 1) / 2; ++cx) {
        // Mean of the block; a missing column or row repeats the last one.
        double r = 0, g = 0, b = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // Clamping repeats the edge: in a 33-wide picture, the sample at cx = 16 takes column
            // 32 for both dx = 0 and dx = 1.
            const uint8_t* p = pixel(std::min(2 * cx + dx, size.width - 1),
                                     std::min(2 * cy + dy, size.height - 1));
            b += p[0] / 4.0;
            g += p[1] / 4.0;
            r += p[2] / 4.0;
          }
        }
        const Yuv want = Reference(r, g, b);
        ASSERT_LE(std::fabs(out.Cb(cx, cy) - want.u), 1.0) << "Cb at " << cx << "," << cy;
        ASSERT_LE(std::fabs(out.Cr(cx, cy) - want.v), 1.0) << "Cr at " << cx << "," << cy;
      }
      // Padding behind the chroma row stays untouched.
      const int chroma_bytes = out.c_stride - 5;
      // chroma_bytes is the written length of a chroma row in either layout, so this is the first
      // padding byte.
      EXPECT_EQ(out.u[static_cast<size_t>(cy) * out.c_stride + chroma_bytes], 0xEE);
    }
    // Recorded as a test property so the report shows the worst luma error for each layout and
    // width.
    RecordProperty(std::string("worst_y_error_x100_") + Name(layout) + "_" +
                       std::to_string(size.width),
                   worst);
  }
}

// The memory road (I420) and the video processor (NV12) give a picture the
// same values, so a picture looks the same whichever encoder wrote it.
TEST(BgraToYuv, BothLayoutsCarryTheSameValues) {
  // Widths 64, 50 and 33 run the wide loop alone, with a remainder, and with an odd last column;
  // unpadded planes let the whole luma planes be compared at once.
  std::mt19937 random(11);
  for (const int width : {64, 50, 33}) {
    SCOPED_TRACE(width);
    const int height = 6;
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    for (uint8_t& byte : bgra) byte = static_cast<uint8_t>(random());
    Planes i420(Layout::kI420, width, height, 0);
    Planes nv12(Layout::kNv12, width, height, 0);
    ASSERT_TRUE(i420.Convert(bgra.data(), width * 4));
    ASSERT_TRUE(nv12.Convert(bgra.data(), width * 4));
    EXPECT_EQ(i420.y, nv12.y);
    for (int cy = 0; cy < (height + 1) / 2; ++cy) {
      for (int cx = 0; cx < (width + 1) / 2; ++cx) {
        ASSERT_EQ(i420.Cb(cx, cy), nv12.Cb(cx, cy)) << cx << "," << cy;
        ASSERT_EQ(i420.Cr(cx, cy), nv12.Cr(cx, cy)) << cx << "," << cy;
      }
    }
  }
}

TEST_P(BgraToYuvLayouts, SolidColoursTakeTheirBt709Values) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;  // BT.709 limited range
  };
  // Expected codes are the reference rounded to integers: grey 128 gives luma 128, and Y = 16 +
  // 128 * 219 / 255 = 125.93, so 126.
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128},
      {191, 0, 0, 51, 109, 212},    {0, 191, 0, 133, 63, 52},
      {0, 0, 191, 28, 212, 120},    {128, 128, 128, 126, 128, 128},
  };
  const Layout layout = GetParam();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(layout)) + " " + std::to_string(c.r) + "," +
                 std::to_string(c.g) + "," + std::to_string(c.b));
    const int width = 34;  // the wide loop and the plain one
    const int height = 4;
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    // Alpha is set opaque; the reference ignores it.
    for (size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i] = c.b;
      bgra[i + 1] = c.g;
      bgra[i + 2] = c.r;
      bgra[i + 3] = 255;
    }
    Planes out(layout, width, height, 0);
    ASSERT_TRUE(out.Convert(bgra.data(), width * 4));
    // Every luma byte must be exact, since there is no padding and all pixels are equal.
    for (uint8_t y : out.y) ASSERT_EQ(y, c.y);
    // Plain halving suffices because 34x4 is even.
    for (int cy = 0; cy < height / 2; ++cy) {
      for (int cx = 0; cx < width / 2; ++cx) {
        ASSERT_EQ(out.Cb(cx, cy), c.u);
        ASSERT_EQ(out.Cr(cx, cy), c.v);
      }
    }
  }
}

TEST(BgraToYuv, RefusesWhatItCannotRead) {
  // Sized for a 16x2 picture: BGRA rows of 64 bytes, luma rows of 16, I420 chroma rows of 8 and
  // NV12 chroma rows of 16.
  std::vector<uint8_t> bgra(16 * 4 * 2), y(16 * 2), u(16), v(8);
  const colour::YuvMatrix& m = colour::Bt709Limited();
  // Each refused call breaks one argument: a null source, a source stride of 60 below 16 * 4, a
  // chroma stride of 7 below 8, and a zero width. The accepted call shows the same arguments
  // otherwise pass.
  EXPECT_FALSE(colour::BgraToI420(nullptr, 64, y.data(), 16, u.data(), 8, v.data(), 8, 16, 2, m));
  EXPECT_FALSE(colour::BgraToI420(bgra.data(), 60, y.data(), 16, u.data(), 8, v.data(), 8, 16, 2, m));
  EXPECT_FALSE(colour::BgraToI420(bgra.data(), 64, y.data(), 16, u.data(), 7, v.data(), 8, 16, 2, m));
  EXPECT_FALSE(colour::BgraToI420(bgra.data(), 64, y.data(), 16, u.data(), 8, v.data(), 8, 0, 2, m));
  EXPECT_TRUE(colour::BgraToI420(bgra.data(), 64, y.data(), 16, u.data(), 8, v.data(), 8, 16, 2, m));
  // NV12 refusals: a null chroma plane, a luma stride of 15 below the width, an interleaved chroma
  // stride of 15 below 2 * 8, and a negative height.
  EXPECT_FALSE(colour::BgraToNv12(bgra.data(), 64, y.data(), 16, nullptr, 16, 16, 2, m));
  EXPECT_FALSE(colour::BgraToNv12(bgra.data(), 64, y.data(), 15, u.data(), 16, 16, 2, m));
  EXPECT_FALSE(colour::BgraToNv12(bgra.data(), 64, y.data(), 16, u.data(), 15, 16, 2, m));
  EXPECT_FALSE(colour::BgraToNv12(bgra.data(), 64, y.data(), 16, u.data(), 16, 16, -2, m));
  EXPECT_TRUE(colour::BgraToNv12(bgra.data(), 64, y.data(), 16, u.data(), 16, 16, 2, m));
}

}  // namespace
