// The plain loop runs everywhere and finishes what is left of each row; on
// x86-64 processors with AVX2 an explicit loop does 16 pixels of two rows at
// a time first. One template serves both chroma layouts: planar (I420) and
// interleaved (NV12) differ only in where Cb and Cr are stored.
#include "platform/colour/BgraToYuv.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define COLOUR_HAVE_AVX2_PATH 1
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace colour {
namespace {

constexpr int kShift = 14;
// The chroma sums of a 2x2 block are four times the mean: two more bits.
constexpr int kSumShift = kShift + 2;
constexpr int32_t kCBias = (128 << kSumShift) + (1 << (kSumShift - 1));

int32_t Fixed(double value) { return static_cast<int32_t>(std::lround(value * (1 << kShift))); }

int32_t LumaBias(const YuvMatrix& m) { return (m.y_offset << kShift) + (1 << (kShift - 1)); }

uint8_t Luma(const YuvMatrix& m, int32_t bias, const uint8_t* p) {
  return static_cast<uint8_t>(
      std::min((m.y_r * p[2] + m.y_g * p[1] + m.y_b * p[0] + bias) >> kShift, 255));
}

// Where one row of chroma goes: planar, Cb of block x at u[x] and Cr at v[x];
// interleaved, both in `u` (v is null), Cb at u[2x] and Cr at u[2x + 1].
template <bool kInterleaved>
struct ChromaRow {
  uint8_t* u;
  uint8_t* v;
  void Store(int x, uint8_t cb, uint8_t cr) const {
    if (kInterleaved) {
      u[2 * x] = cb;
      u[2 * x + 1] = cr;
    } else {
      u[x] = cb;
      v[x] = cr;
    }
  }
};

// Blocks [first_block, blocks) of a row pair, and the odd last column when
// `odd_column`. `bottom` is `top` (and `y_bottom` null) for an odd last row.
template <bool kInterleaved>
void RowPairPlain(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                  ChromaRow<kInterleaved> chroma, int first_block, int blocks, bool odd_column,
                  const YuvMatrix& m) {
  const int32_t y_bias = LumaBias(m);
  const int end = blocks + (odd_column ? 1 : 0);
  for (int x = first_block; x < end; ++x) {
    // The odd last column stands in for both pixels of its block.
    const int right = x < blocks ? 4 : 0;
    const uint8_t* p0 = top + 8 * x;
    const uint8_t* p1 = p0 + right;
    const uint8_t* p2 = bottom + 8 * x;
    const uint8_t* p3 = p2 + right;
    y_top[2 * x] = Luma(m, y_bias, p0);
    if (right) y_top[2 * x + 1] = Luma(m, y_bias, p1);
    if (y_bottom) {
      y_bottom[2 * x] = Luma(m, y_bias, p2);
      if (right) y_bottom[2 * x + 1] = Luma(m, y_bias, p3);
    }
    const int32_t b = p0[0] + p1[0] + p2[0] + p3[0];
    const int32_t g = p0[1] + p1[1] + p2[1] + p3[1];
    const int32_t r = p0[2] + p1[2] + p2[2] + p3[2];
    const int32_t cb = (m.u_r * r + m.u_g * g + m.u_b * b + kCBias) >> kSumShift;
    const int32_t cr = (m.v_r * r + m.v_g * g + m.v_b * b + kCBias) >> kSumShift;
    chroma.Store(x, static_cast<uint8_t>(std::clamp(cb, 0, 255)),
                 static_cast<uint8_t>(std::clamp(cr, 0, 255)));
  }
}

#ifdef COLOUR_HAVE_AVX2_PATH

// Four 16-bit coefficients b, g, r, 0 in every 64 bits.
__attribute__((target("avx2"))) __m256i Splat(int32_t b, int32_t g, int32_t r) {
  const uint64_t packed = static_cast<uint64_t>(static_cast<uint16_t>(b)) |
                          static_cast<uint64_t>(static_cast<uint16_t>(g)) << 16 |
                          static_cast<uint64_t>(static_cast<uint16_t>(r)) << 32;
  return _mm256_set1_epi64x(static_cast<long long>(packed));
}

// Per-pixel sums of coefficient * channel for 8 pixels given as two vectors
// of 16-bit channels (pixels 0, 1 | 4, 5 and 2, 3 | 6, 7): pixels 0..3 | 4..7.
__attribute__((target("avx2"))) __m256i Dot(__m256i low, __m256i high, __m256i coefficients) {
  return _mm256_hadd_epi32(_mm256_madd_epi16(low, coefficients),
                           _mm256_madd_epi16(high, coefficients));
}

// 16 pixels of one row as 16-bit channels: pixels 0, 1 | 4, 5; 2, 3 | 6, 7;
// 8, 9 | 12, 13; 10, 11 | 14, 15.
struct Wide16 {
  __m256i a_low, a_high, b_low, b_high;
};

__attribute__((target("avx2"))) Wide16 Widen(const uint8_t* bgra) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 32));
  return {_mm256_unpacklo_epi8(a, zero), _mm256_unpackhi_epi8(a, zero),
          _mm256_unpacklo_epi8(b, zero), _mm256_unpackhi_epi8(b, zero)};
}

// The 16 Y bytes of one widened row.
__attribute__((target("avx2"))) __m128i Luma16(const Wide16& px, __m256i coefficients,
                                                __m256i bias) {
  __m256i sa = Dot(px.a_low, px.a_high, coefficients);  // pixels 0..3 | 4..7
  __m256i sb = Dot(px.b_low, px.b_high, coefficients);  // pixels 8..11 | 12..15
  sa = _mm256_srai_epi32(_mm256_add_epi32(sa, bias), kShift);
  sb = _mm256_srai_epi32(_mm256_add_epi32(sb, bias), kShift);
  // Pixels 0..3, 8..11 | 4..7, 12..15, put back in order.
  const __m256i packed =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(sa, sb), _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_packus_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
}

// Stores the Cb and Cr of blocks 0..7, given as 32-bit sums in the order
// 0, 1, 4, 5 | 2, 3, 6, 7.
__attribute__((target("avx2"))) void StoreChroma8(__m256i cb, __m256i cr, uint8_t* u,
                                                  uint8_t* v) {
  // Blocks 0..7 in order, then Cb 0..3, Cr 0..3 | Cb 4..7, Cr 4..7 as 16
  // bits, then Cb 0..7 | Cr 0..7, then 8 bytes of each.
  cb = _mm256_permute4x64_epi64(cb, _MM_SHUFFLE(3, 1, 2, 0));
  cr = _mm256_permute4x64_epi64(cr, _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i packed =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(cb, cr), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i bytes =
      _mm_packus_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), bytes);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(bytes, 8));
}

// The same, as 16 bytes Cb 0, Cr 0, Cb 1, Cr 1, ... at `uv`.
__attribute__((target("avx2"))) void StoreChroma8Interleaved(__m256i cb, __m256i cr,
                                                             uint8_t* uv) {
  // cb0 cr0 cb1 cr1 cb4 cr4 cb5 cr5 | cb2 cr2 cb3 cr3 cb6 cr6 cb7 cr7, then in order.
  const __m256i packed = _mm256_permute4x64_epi64(
      _mm256_packs_epi32(_mm256_unpacklo_epi32(cb, cr), _mm256_unpackhi_epi32(cb, cr)),
      _MM_SHUFFLE(3, 1, 2, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv),
                   _mm_packus_epi16(_mm256_castsi256_si128(packed),
                                    _mm256_extracti128_si256(packed, 1)));
}

// Blocks done (a multiple of 8); the caller finishes the row.
template <bool kInterleaved>
__attribute__((target("avx2"))) int RowPairAvx2(const uint8_t* top, const uint8_t* bottom,
                                                 uint8_t* y_top, uint8_t* y_bottom,
                                                 ChromaRow<kInterleaved> chroma, int blocks,
                                                 const YuvMatrix& m) {
  const __m256i y_coefficients = Splat(m.y_b, m.y_g, m.y_r);
  const __m256i u_coefficients = Splat(m.u_b, m.u_g, m.u_r);
  const __m256i v_coefficients = Splat(m.v_b, m.v_g, m.v_r);
  const __m256i y_bias = _mm256_set1_epi32(LumaBias(m));
  const __m256i c_bias = _mm256_set1_epi32(kCBias);
  int x = 0;
  for (; x + 8 <= blocks; x += 8) {
    const Wide16 t = Widen(top + 8 * x);
    const Wide16 b = Widen(bottom + 8 * x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + 2 * x), Luma16(t, y_coefficients, y_bias));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + 2 * x),
                     Luma16(b, y_coefficients, y_bias));
    // Column sums of the two rows.
    const __m256i a_low = _mm256_add_epi16(t.a_low, b.a_low);
    const __m256i a_high = _mm256_add_epi16(t.a_high, b.a_high);
    const __m256i b_low = _mm256_add_epi16(t.b_low, b.b_low);
    const __m256i b_high = _mm256_add_epi16(t.b_high, b.b_high);
    // Blocks 0, 1, 4, 5 | 2, 3, 6, 7.
    __m256i cb = _mm256_hadd_epi32(Dot(a_low, a_high, u_coefficients),
                                   Dot(b_low, b_high, u_coefficients));
    __m256i cr = _mm256_hadd_epi32(Dot(a_low, a_high, v_coefficients),
                                   Dot(b_low, b_high, v_coefficients));
    cb = _mm256_srai_epi32(_mm256_add_epi32(cb, c_bias), kSumShift);
    cr = _mm256_srai_epi32(_mm256_add_epi32(cr, c_bias), kSumShift);
    if (kInterleaved) {
      StoreChroma8Interleaved(cb, cr, chroma.u + 2 * x);
    } else {
      StoreChroma8(cb, cr, chroma.u + x, chroma.v + x);
    }
  }
  return x;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // COLOUR_HAVE_AVX2_PATH

// `v` and `v_stride` are unused when interleaved.
template <bool kInterleaved>
void Convert(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* u,
             int u_stride, uint8_t* v, int v_stride, int width, int height, const YuvMatrix& m) {
  const int blocks = width / 2;
  const bool odd_column = (width & 1) != 0;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = bgra + static_cast<ptrdiff_t>(row) * bgra_stride;
    const bool pair = row + 1 < height;
    const uint8_t* bottom = pair ? top + bgra_stride : top;
    uint8_t* y_top = y + static_cast<ptrdiff_t>(row) * y_stride;
    uint8_t* y_bottom = pair ? y_top + y_stride : nullptr;
    const ChromaRow<kInterleaved> chroma{
        u + static_cast<ptrdiff_t>(row / 2) * u_stride,
        kInterleaved ? nullptr : v + static_cast<ptrdiff_t>(row / 2) * v_stride};
    int done = 0;
#ifdef COLOUR_HAVE_AVX2_PATH
    if (pair && HasAvx2()) {
      done = RowPairAvx2<kInterleaved>(top, bottom, y_top, y_bottom, chroma, blocks, m);
    }
#endif
    RowPairPlain<kInterleaved>(top, bottom, y_top, y_bottom, chroma, done, blocks, odd_column, m);
  }
}

}  // namespace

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

const YuvMatrix& Bt709Limited() {
  static const YuvMatrix matrix = MakeYuvMatrix(/*bt709=*/true, /*full_range=*/false);
  return matrix;
}

bool BgraToI420(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* u,
                int u_stride, uint8_t* v, int v_stride, int width, int height,
                const YuvMatrix& matrix) {
  if (!bgra || !y || !u || !v || width <= 0 || height <= 0) return false;
  const int chroma_width = (width + 1) / 2;
  if (bgra_stride < width * 4 || y_stride < width || u_stride < chroma_width ||
      v_stride < chroma_width) {
    return false;
  }
  Convert<false>(bgra, bgra_stride, y, y_stride, u, u_stride, v, v_stride, width, height,
                 matrix);
  return true;
}

bool BgraToNv12(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* uv,
                int uv_stride, int width, int height, const YuvMatrix& matrix) {
  if (!bgra || !y || !uv || width <= 0 || height <= 0) return false;
  if (bgra_stride < width * 4 || y_stride < width || uv_stride < 2 * ((width + 1) / 2)) {
    return false;
  }
  Convert<true>(bgra, bgra_stride, y, y_stride, uv, uv_stride, nullptr, 0, width, height, matrix);
  return true;
}

namespace {

// 16.16 fixed-point terms of the BT.709 limited-range inverse, per code value.
struct InverseTables {
  int32_t luma[256];      // (Y - 16) * 255 / 219
  int32_t cr_to_r[256];   // 1.5748 * (Cr - 128) * 255 / 224
  int32_t cb_to_b[256];   // 1.8556 * (Cb - 128) * 255 / 224
  int32_t cr_to_g[256];   // -0.4681 * (Cr - 128) * 255 / 224
  int32_t cb_to_g[256];   // -0.1873 * (Cb - 128) * 255 / 224
  InverseTables() {
    constexpr double kr = 0.2126;
    constexpr double kb = 0.0722;
    constexpr double kg = 1.0 - kr - kb;
    constexpr double scale = 65536.0;
    for (int i = 0; i < 256; ++i) {
      const double c = (i - 128) * 255.0 / 224.0;
      luma[i] = static_cast<int32_t>(std::lround((i - 16) * 255.0 / 219.0 * scale));
      cr_to_r[i] = static_cast<int32_t>(std::lround(2.0 * (1.0 - kr) * c * scale));
      cb_to_b[i] = static_cast<int32_t>(std::lround(2.0 * (1.0 - kb) * c * scale));
      cr_to_g[i] = static_cast<int32_t>(std::lround(-2.0 * (1.0 - kr) * kr / kg * c * scale));
      cb_to_g[i] = static_cast<int32_t>(std::lround(-2.0 * (1.0 - kb) * kb / kg * c * scale));
    }
  }
};

uint8_t ClipRounded(int32_t value_16_16) {
  const int32_t value = (value_16_16 + 32768) >> 16;
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace

bool I420Bt709ToBgra(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                     const uint8_t* v, int v_stride, uint8_t* bgra, int bgra_stride, int width,
                     int height) {
  if (!y || !u || !v || !bgra || width <= 0 || height <= 0) return false;
  const int chroma_width = (width + 1) / 2;
  if (y_stride < width || u_stride < chroma_width || v_stride < chroma_width ||
      bgra_stride < width * 4) {
    return false;
  }
  static const InverseTables tables;
  for (int row = 0; row < height; ++row) {
    const uint8_t* y_row = y + static_cast<ptrdiff_t>(row) * y_stride;
    const uint8_t* u_row = u + static_cast<ptrdiff_t>(row / 2) * u_stride;
    const uint8_t* v_row = v + static_cast<ptrdiff_t>(row / 2) * v_stride;
    uint8_t* out = bgra + static_cast<ptrdiff_t>(row) * bgra_stride;
    for (int x = 0; x < width; ++x) {
      const int32_t luma = tables.luma[y_row[x]];
      const uint8_t cb = u_row[x / 2];
      const uint8_t cr = v_row[x / 2];
      out[0] = ClipRounded(luma + tables.cb_to_b[cb]);
      out[1] = ClipRounded(luma + tables.cb_to_g[cb] + tables.cr_to_g[cr]);
      out[2] = ClipRounded(luma + tables.cr_to_r[cr]);
      out[3] = 255;
      out += 4;
    }
  }
  return true;
}

}  // namespace colour
