// Fixed-point arithmetic: 14-bit coefficients, 32-bit sums. The plain loop
// runs everywhere; on x86-64 processors with AVX2 an explicit loop does 16
// pixels of two rows at a time with the same arithmetic, so both give the
// same bytes and the plain loop finishes what is left of each row.
#include "video/BgraToI420.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CASTVAULT_HAVE_AVX2_PATH 1
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace castvault {
namespace {

constexpr int kShift = 14;
// The chroma sums of a 2x2 block are four times the mean: two more bits.
constexpr int kSumShift = kShift + 2;
constexpr int32_t kYBias = (16 << kShift) + (1 << (kShift - 1));
constexpr int32_t kCBias = (128 << kSumShift) + (1 << (kSumShift - 1));

// BT.709 (kr 0.2126, kb 0.0722) scaled to limited range: Y 219/255, Cb and
// Cr 224/255 of the full swing.
struct Coefficients {
  int32_t y_r, y_g, y_b;
  int32_t u_r, u_g, u_b;
  int32_t v_r, v_g, v_b;
};

int32_t Fixed(double value) { return static_cast<int32_t>(std::lround(value * (1 << kShift))); }

Coefficients MakeBt709Limited() {
  constexpr double kr = 0.2126;
  constexpr double kb = 0.0722;
  constexpr double kg = 1.0 - kr - kb;
  constexpr double y_scale = 219.0 / 255.0;
  constexpr double cb = 224.0 / 255.0 / (2.0 * (1.0 - kb));
  constexpr double cr = 224.0 / 255.0 / (2.0 * (1.0 - kr));
  return Coefficients{Fixed(kr * y_scale),   Fixed(kg * y_scale),  Fixed(kb * y_scale),
                      Fixed(-kr * cb),       Fixed(-kg * cb),      Fixed((1.0 - kb) * cb),
                      Fixed((1.0 - kr) * cr), Fixed(-kg * cr),     Fixed(-kb * cr)};
}

const Coefficients& Bt709Limited() {
  static const Coefficients coefficients = MakeBt709Limited();
  return coefficients;
}

uint8_t Luma(const Coefficients& m, const uint8_t* p) {
  return static_cast<uint8_t>(
      std::min((m.y_r * p[2] + m.y_g * p[1] + m.y_b * p[0] + kYBias) >> kShift, 255));
}

// Blocks [first_block, blocks) of a row pair, and the odd last column when
// `odd_column`. `bottom` is `top` (and `y_bottom` null) for an odd last row.
void RowPairPlain(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                  uint8_t* u, uint8_t* v, int first_block, int blocks, bool odd_column,
                  const Coefficients& m) {
  const int end = blocks + (odd_column ? 1 : 0);
  for (int x = first_block; x < end; ++x) {
    // The odd last column stands in for both pixels of its block.
    const int right = x < blocks ? 4 : 0;
    const uint8_t* p0 = top + 8 * x;
    const uint8_t* p1 = p0 + right;
    const uint8_t* p2 = bottom + 8 * x;
    const uint8_t* p3 = p2 + right;
    y_top[2 * x] = Luma(m, p0);
    if (right) y_top[2 * x + 1] = Luma(m, p1);
    if (y_bottom) {
      y_bottom[2 * x] = Luma(m, p2);
      if (right) y_bottom[2 * x + 1] = Luma(m, p3);
    }
    const int32_t b = p0[0] + p1[0] + p2[0] + p3[0];
    const int32_t g = p0[1] + p1[1] + p2[1] + p3[1];
    const int32_t r = p0[2] + p1[2] + p2[2] + p3[2];
    const int32_t cb = (m.u_r * r + m.u_g * g + m.u_b * b + kCBias) >> kSumShift;
    const int32_t cr = (m.v_r * r + m.v_g * g + m.v_b * b + kCBias) >> kSumShift;
    u[x] = static_cast<uint8_t>(std::clamp(cb, 0, 255));
    v[x] = static_cast<uint8_t>(std::clamp(cr, 0, 255));
  }
}

#ifdef CASTVAULT_HAVE_AVX2_PATH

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

// Blocks done (a multiple of 8); the caller finishes the row.
__attribute__((target("avx2"))) int RowPairAvx2(const uint8_t* top, const uint8_t* bottom,
                                                 uint8_t* y_top, uint8_t* y_bottom, uint8_t* u,
                                                 uint8_t* v, int blocks, const Coefficients& m) {
  const __m256i y_coefficients = Splat(m.y_b, m.y_g, m.y_r);
  const __m256i u_coefficients = Splat(m.u_b, m.u_g, m.u_r);
  const __m256i v_coefficients = Splat(m.v_b, m.v_g, m.v_r);
  const __m256i y_bias = _mm256_set1_epi32(kYBias);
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
    // Blocks 0..7 in order, then Cb 0..3, Cr 0..3 | Cb 4..7, Cr 4..7 as
    // 16 bits, then Cb 0..7 | Cr 0..7, then 8 bytes of each.
    cb = _mm256_permute4x64_epi64(cb, _MM_SHUFFLE(3, 1, 2, 0));
    cr = _mm256_permute4x64_epi64(cr, _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(cb, cr), _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i bytes =
        _mm_packus_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x), _mm_srli_si128(bytes, 8));
  }
  return x;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // CASTVAULT_HAVE_AVX2_PATH

}  // namespace

bool BgraToI420Bt709(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride,
                     uint8_t* u, int u_stride, uint8_t* v, int v_stride, int width, int height) {
  if (!bgra || !y || !u || !v || width <= 0 || height <= 0) return false;
  const int chroma_width = (width + 1) / 2;
  if (bgra_stride < width * 4 || y_stride < width || u_stride < chroma_width ||
      v_stride < chroma_width) {
    return false;
  }
  const Coefficients& m = Bt709Limited();
  const int blocks = width / 2;
  const bool odd_column = (width & 1) != 0;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = bgra + static_cast<ptrdiff_t>(row) * bgra_stride;
    const bool pair = row + 1 < height;
    const uint8_t* bottom = pair ? top + bgra_stride : top;
    uint8_t* y_top = y + static_cast<ptrdiff_t>(row) * y_stride;
    uint8_t* y_bottom = pair ? y_top + y_stride : nullptr;
    uint8_t* u_row = u + static_cast<ptrdiff_t>(row / 2) * u_stride;
    uint8_t* v_row = v + static_cast<ptrdiff_t>(row / 2) * v_stride;
    int done = 0;
#ifdef CASTVAULT_HAVE_AVX2_PATH
    if (pair && HasAvx2()) done = RowPairAvx2(top, bottom, y_top, y_bottom, u_row, v_row, blocks, m);
#endif
    RowPairPlain(top, bottom, y_top, y_bottom, u_row, v_row, done, blocks, odd_column, m);
  }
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

}  // namespace castvault
