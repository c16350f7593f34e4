// Fixed-point arithmetic with 14-bit coefficients and 32-bit sums. The
// plain loop is what every build runs; on x86-64 processors with AVX2 an
// explicit AVX2 loop does 16 pixels of two rows at a time with the same
// arithmetic, so both give the same bytes.
#include "platform/d3d11/Convert.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Defined only for x86-64 builds with a GCC-compatible compiler, which provides the target
// attribute and __builtin_cpu_supports; HasAvx2 still decides at run time.
#define D3D11SW_HAVE_AVX2_PATH 1
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace d3d11sw {
namespace {

// 1.0 is represented as 1 << 14 = 16384.
constexpr int kShift = 14;

// Rounds to the nearest step: 0.299 becomes lround(4898.8) = 4899.
int32_t Fixed(double value) { return static_cast<int32_t>(std::lround(value * (1 << kShift))); }


}  // namespace

namespace {

// Two rows of Y and one row of interleaved Cb/Cr from two rows of BGRA,
// each pixel read once.
void RowPair(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
             uint8_t* __restrict y_top, uint8_t* __restrict y_bottom, uint8_t* __restrict uv,
             int half_width, const YuvMatrix m) {
  // Adds the Y offset and half a step for rounding. For white in limited BT.601 the coefficients
  // 4207 + 8260 + 1604 = 14071 give (255 * 14071 + 262144 + 8192) >> 14 = 235.
  const int32_t y_bias = (m.y_offset << kShift) + (1 << (kShift - 1));
  // The sums of a 2x2 block are four times the average: two more bits.
  constexpr int kSumShift = kShift + 2;
  // Puts 128 at the 16-bit sum scale and adds half of 1 << 16 for rounding.
  const int32_t c_bias = (128 << kSumShift) + (1 << (kSumShift - 1));
  // Each x is one 2x2 block: 8 bytes of two BGRA pixels per row. The alpha bytes at offsets 3 and
  // 7 are not read.
  for (int x = 0; x < half_width; ++x) {
    const int32_t b0 = top[8 * x], g0 = top[8 * x + 1], r0 = top[8 * x + 2];
    const int32_t b1 = top[8 * x + 4], g1 = top[8 * x + 5], r1 = top[8 * x + 6];
    const int32_t b2 = bottom[8 * x], g2 = bottom[8 * x + 1], r2 = bottom[8 * x + 2];
    const int32_t b3 = bottom[8 * x + 4], g3 = bottom[8 * x + 5], r3 = bottom[8 * x + 6];
    y_top[2 * x] = static_cast<uint8_t>(
        std::min((m.y_r * r0 + m.y_g * g0 + m.y_b * b0 + y_bias) >> kShift, 255));
    y_top[2 * x + 1] = static_cast<uint8_t>(
        std::min((m.y_r * r1 + m.y_g * g1 + m.y_b * b1 + y_bias) >> kShift, 255));
    y_bottom[2 * x] = static_cast<uint8_t>(
        std::min((m.y_r * r2 + m.y_g * g2 + m.y_b * b2 + y_bias) >> kShift, 255));
    y_bottom[2 * x + 1] = static_cast<uint8_t>(
        std::min((m.y_r * r3 + m.y_g * g3 + m.y_b * b3 + y_bias) >> kShift, 255));
    // Each channel sum is at most 4 * 255 = 1020.
    const int32_t b = b0 + b1 + b2 + b3;
    const int32_t g = g0 + g1 + g2 + g3;
    const int32_t r = r0 + r1 + r2 + r3;
    const int32_t u = (m.u_r * r + m.u_g * g + m.u_b * b + c_bias) >> kSumShift;
    const int32_t v = (m.v_r * r + m.v_g * g + m.v_b * b + c_bias) >> kSumShift;
    // The clamp is needed at the extremes. Pure blue at full range gives (8192 * 1020 + 8421376)
    // >> 16 = 256, which becomes 255.
    uv[2 * x] = static_cast<uint8_t>(std::clamp(u, 0, 255));
    uv[2 * x + 1] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
}

#ifdef D3D11SW_HAVE_AVX2_PATH

// Four 16-bit coefficients b, g, r, 0 in every 64 bits.
__attribute__((target("avx2"))) __m256i Coefficients(int32_t b, int32_t g, int32_t r) {
  // The b, g, r order matches the BGRA byte order, so the alpha channel meets the zero
  // coefficient. Coefficients below 1 << 14 in magnitude fit 16 signed bits.
  const uint64_t packed = static_cast<uint64_t>(static_cast<uint16_t>(b)) |
                          static_cast<uint64_t>(static_cast<uint16_t>(g)) << 16 |
                          static_cast<uint64_t>(static_cast<uint16_t>(r)) << 32;
  return _mm256_set1_epi64x(static_cast<long long>(packed));
}

// Per-pixel sums of coefficient * channel for 8 pixels given as two vectors
// of 16-bit channels (pixels 0, 1 | 4, 5 and 2, 3 | 6, 7): pixels 0..3 | 4..7.
__attribute__((target("avx2"))) __m256i Dot(__m256i low, __m256i high, __m256i coefficients) {
  // madd gives b*cb + g*cg and r*cr + a*0 for each pixel, and hadd adds those two halves per
  // pixel. Both instructions work inside 128-bit lanes, which is why the pixel order is split.
  return _mm256_hadd_epi32(_mm256_madd_epi16(low, coefficients),
                           _mm256_madd_epi16(high, coefficients));
}

// 16 pixels of one row as 16-bit channels: pixels 0, 1 | 4, 5; 2, 3 | 6, 7;
// 8, 9 | 12, 13; 10, 11 | 14, 15.
struct Wide16 {
  __m256i a_low, a_high, b_low, b_high;
};

// Reads 64 bytes, which is 16 pixels. Unpacking against zero works per 128-bit lane, which yields
// the pixel grouping given for Wide16.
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
  // Same rounding bias and shift as the plain loop, so the bytes match.
  __m256i sa = Dot(px.a_low, px.a_high, coefficients);  // pixels 0..3 | 4..7
  __m256i sb = Dot(px.b_low, px.b_high, coefficients);  // pixels 8..11 | 12..15
  sa = _mm256_srai_epi32(_mm256_add_epi32(sa, bias), kShift);
  sb = _mm256_srai_epi32(_mm256_add_epi32(sb, bias), kShift);
  // Pixels 0..3, 8..11 | 4..7, 12..15, put back in order.
  const __m256i packed =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(sa, sb), _MM_SHUFFLE(3, 1, 2, 0));
  // packs saturates to 16 bits, then packus saturates to 0..255, matching the std::min in RowPair.
  return _mm_packus_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
}

// Blocks done (a multiple of 8); the caller finishes the row.
__attribute__((target("avx2"))) int RowPairAvx2(const uint8_t* top, const uint8_t* bottom,
                                                 uint8_t* y_top, uint8_t* y_bottom, uint8_t* uv,
                                                 int half_width, const YuvMatrix& m) {
  const __m256i y_coefficients = Coefficients(m.y_b, m.y_g, m.y_r);
  const __m256i u_coefficients = Coefficients(m.u_b, m.u_g, m.u_r);
  const __m256i v_coefficients = Coefficients(m.v_b, m.v_g, m.v_r);
  const __m256i y_bias = _mm256_set1_epi32((m.y_offset << kShift) + (1 << (kShift - 1)));
  constexpr int kSumShift = kShift + 2;
  const __m256i c_bias = _mm256_set1_epi32((128 << kSumShift) + (1 << (kSumShift - 1)));
  int x = 0;
  // Only whole groups of 8 blocks are done. For half_width 20 the loop runs twice and returns 16,
  // leaving 4 blocks for RowPair.
  for (; x + 8 <= half_width; x += 8) {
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
    __m256i u = _mm256_hadd_epi32(Dot(a_low, a_high, u_coefficients),
                                  Dot(b_low, b_high, u_coefficients));
    __m256i v = _mm256_hadd_epi32(Dot(a_low, a_high, v_coefficients),
                                  Dot(b_low, b_high, v_coefficients));
    u = _mm256_srai_epi32(_mm256_add_epi32(u, c_bias), kSumShift);
    v = _mm256_srai_epi32(_mm256_add_epi32(v, c_bias), kSumShift);
    // u0 v0 u1 v1 u4 v4 u5 v5 | u2 v2 u3 v3 u6 v6 u7 v7, then in order.
    const __m256i packed = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(_mm256_unpacklo_epi32(u, v), _mm256_unpackhi_epi32(u, v)),
        _MM_SHUFFLE(3, 1, 2, 0));
    // Stores 16 bytes, which is 8 interleaved Cb/Cr pairs.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x),
                     _mm_packus_epi16(_mm256_castsi256_si128(packed),
                                      _mm256_extracti128_si256(packed, 1)));
  }
  return x;
}

// The CPU query runs once; initialisation of the function-local static is thread-safe in C++11.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // D3D11SW_HAVE_AVX2_PATH

}  // namespace

// Chooses BT.709 or BT.601 weights. Limited range scales Y to 219/255 and chroma to 224/255 and
// offsets Y by 16. u_b equals c_scale / 2, so it is 8192 at full range.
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

// Works on row pairs, writing a full Y plane and a half-height plane of interleaved Cb/Cr. Only
// whole 2x2 blocks are written, so with odd sizes the last column or row is skipped. Pitches are
// in bytes, and ptrdiff_t keeps row * pitch from overflowing int.
void BgraToNv12(const uint8_t* bgra, int bgra_pitch, int width, int height, uint8_t* y,
                int y_pitch, uint8_t* uv, int uv_pitch, const YuvMatrix& matrix) {
  for (int row = 0; row + 1 < height; row += 2) {
    const uint8_t* top = bgra + static_cast<ptrdiff_t>(row) * bgra_pitch;
    uint8_t* y_row = y + static_cast<ptrdiff_t>(row) * y_pitch;
    uint8_t* uv_row = uv + static_cast<ptrdiff_t>(row / 2) * uv_pitch;
    int done = 0;
#ifdef D3D11SW_HAVE_AVX2_PATH
    // Without AVX2, `done` stays 0 and RowPair converts the whole row pair.
    if (HasAvx2()) {
      done = RowPairAvx2(top, top + bgra_pitch, y_row, y_row + y_pitch, uv_row,
                                       width / 2, matrix);
    }
#endif
    // Skips `done` blocks, each being 8 BGRA bytes, 2 Y bytes and 2 Cb/Cr bytes.
    RowPair(top + 8 * done, top + bgra_pitch + 8 * done, y_row + 2 * done,
                          y_row + y_pitch + 2 * done, uv_row + 2 * done, width / 2 - done,
                          matrix);
  }
}

namespace {

// Weights use an 8-bit fraction, so 256 means 1.0.
constexpr int kWeightBits = 8;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// Position of destination pixel i in the source, as a lower index and the
// weight of the next one (kWeightBits fraction).
void SourcePosition(int i, int source_size, int destination_size, int32_t* index,
                    int32_t* weight) {
  // Maps pixel centres onto pixel centres. From 4 to 2 pixels, i = 0 gives 0.5 (index 0, weight
  // 128) and i = 1 gives 2.5. From 2 to 4 pixels, i = 0 gives -0.25.
  const double position =
      (i + 0.5) * static_cast<double>(source_size) / destination_size - 0.5;
  // Positions left of the first centre copy pixel 0.
  if (position <= 0) {
    *index = 0;
    *weight = 0;
    return;
  }
  int32_t lower = static_cast<int32_t>(position);
  int32_t w = static_cast<int32_t>(std::lround((position - lower) * kWeightOne));
  // A fraction that rounds to 256, such as 0.999, moves on to the next index with weight 0.
  if (w == kWeightOne) {
    ++lower;
    w = 0;
  }
  // Positions at or past the last centre copy the last pixel. From 2 to 4, i = 3 gives 1.25 and
  // clamps to index 1.
  if (lower >= source_size - 1) {
    lower = source_size - 1;
    w = 0;
  }
  *index = lower;
  *weight = w;
}

}  // namespace

// Column tables are built once per call into the caller's scratch buffer, which is resized to 3 *
// destination_width. Row positions are computed per output row.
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
    // The right neighbour is clamped to the last column.
    right[x] = std::min(index + 1, source_width - 1) * 4;
  }
  // Half of 1 << 16, for rounding the two-stage weighting.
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
        // Each horizontal sum is at most 255 * 256. Weighting it again reaches at most 255 *
        // 65536, which fits int32.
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
