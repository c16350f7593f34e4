// BGRA to YCbCr, BT.709 limited range, on the same 1920x1080 pictures: the
// project's converter (platform/colour, I420 for the memory road and NV12 for
// the video processor) against FFmpeg's libswscale told the same matrix and
// range, one thread each. The counter max_diff is the largest difference of
// any Y, Cb or Cr byte from the project's converter on those pictures.
//
//   build-bench/bin/convert_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/colour/BgraToYuv.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 8;

// Colour cells, a gradient and a little grain: every value range of a
// screen picture, and no two neighbouring blocks alike.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static const std::vector<std::vector<uint8_t>> pictures = [] {
    std::vector<std::vector<uint8_t>> all(kPictures);
    uint32_t seed = 12345;
    for (int i = 0; i < kPictures; ++i) {
      std::vector<uint8_t>& p = all[static_cast<size_t>(i)];
      p.resize(static_cast<size_t>(kWidth) * kHeight * 4);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          uint8_t* px = &p[(static_cast<size_t>(y) * kWidth + x) * 4];
          seed = seed * 1664525u + 1013904223u;
          const int grain = static_cast<int>(seed >> 28) - 8;
          const int cell = ((x + 37 * i) / 240 + (y / 270) * 3) % 7 + 1;
          for (int c = 0; c < 3; ++c) {
            const int base = (cell >> c & 1) ? 200 : 30;
            px[c] = static_cast<uint8_t>(std::clamp(base + (x + y + 9 * i) % 48 + grain, 0, 255));
          }
          px[3] = 255;
        }
      }
    }
    return all;
  }();
  return pictures;
}

struct Output {
  std::vector<uint8_t> y = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight);
  std::vector<uint8_t> u = std::vector<uint8_t>(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
  std::vector<uint8_t> v = std::vector<uint8_t>(u.size());
  std::vector<uint8_t> uv = std::vector<uint8_t>(static_cast<size_t>(kWidth) * (kHeight / 2));
};

void ColourI420(const uint8_t* bgra, Output* out) {
  colour::BgraToI420(bgra, kWidth * 4, out->y.data(), kWidth, out->u.data(), kWidth / 2,
                     out->v.data(), kWidth / 2, kWidth, kHeight, colour::Bt709Limited());
}

void ColourNv12(const uint8_t* bgra, Output* out) {
  colour::BgraToNv12(bgra, kWidth * 4, out->y.data(), kWidth, out->uv.data(), kWidth, kWidth,
                     kHeight, colour::Bt709Limited());
}

struct SwsDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// A context for BGRA to `format` at the same size, full-range BT.709 RGB in,
// limited-range BT.709 out.
SwsPtr MakeScaler(AVPixelFormat format, int flags) {
  SwsPtr context(sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, format, flags,
                                nullptr, nullptr, nullptr));
  if (!context) return context;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(context.get(), bt709, /*srcRange=*/1, bt709, /*dstRange=*/0,
                               /*brightness=*/0, 1 << 16, 1 << 16) < 0) {
    context.reset();
  }
  return context;
}

void Swscale(SwsContext* context, bool nv12, const uint8_t* bgra, Output* out) {
  const uint8_t* source[1] = {bgra};
  const int source_stride[1] = {kWidth * 4};
  uint8_t* planes[3] = {out->y.data(), nv12 ? out->uv.data() : out->u.data(),
                        nv12 ? nullptr : out->v.data()};
  const int strides[3] = {kWidth, nv12 ? kWidth : kWidth / 2, nv12 ? 0 : kWidth / 2};
  sws_scale(context, source, source_stride, 0, kHeight, planes, strides);
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Worst difference from the project's converter over every picture.
template <typename Convert>
int DifferenceFromColour(bool nv12, Convert convert) {
  Output mine;
  Output theirs;
  int worst = 0;
  for (const std::vector<uint8_t>& picture : Pictures()) {
    if (nv12) {
      ColourNv12(picture.data(), &mine);
    } else {
      ColourI420(picture.data(), &mine);
    }
    convert(picture.data(), &theirs);
    worst = std::max(worst, MaxDifference(mine.y, theirs.y));
    if (nv12) {
      worst = std::max(worst, MaxDifference(mine.uv, theirs.uv));
    } else {
      worst = std::max({worst, MaxDifference(mine.u, theirs.u), MaxDifference(mine.v, theirs.v)});
    }
  }
  return worst;
}

template <typename Convert>
void Run(benchmark::State& state, Convert convert) {
  Output out;
  size_t i = 0;
  for (auto _ : state) {
    convert(Pictures()[i++ % kPictures].data(), &out);
    benchmark::DoNotOptimize(out.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ColourI420(benchmark::State& state) {
  Pictures();
  Run(state, ColourI420);
  state.counters["max_diff"] = 0;
}

void BM_ColourNv12(benchmark::State& state) {
  Pictures();
  Run(state, ColourNv12);
  state.counters["max_diff"] = 0;
}

// state.range(0): the swscale flags (SWS_BILINEAR, SWS_FAST_BILINEAR, SWS_POINT,
// SWS_AREA, each optionally with SWS_ACCURATE_RND).
void Swscale(benchmark::State& state, AVPixelFormat format) {
  Pictures();
  const bool nv12 = format == AV_PIX_FMT_NV12;
  SwsPtr context = MakeScaler(format, static_cast<int>(state.range(0)));
  if (!context) {
    state.SkipWithError("libswscale refused the conversion");
    return;
  }
  SwsContext* raw = context.get();
  const auto convert = [raw, nv12](const uint8_t* bgra, Output* out) {
    Swscale(raw, nv12, bgra, out);
  };
  Run(state, convert);
  state.counters["max_diff"] = DifferenceFromColour(nv12, convert);
}

void BM_SwscaleI420(benchmark::State& state) { Swscale(state, AV_PIX_FMT_YUV420P); }
void BM_SwscaleNv12(benchmark::State& state) { Swscale(state, AV_PIX_FMT_NV12); }

void SwscaleFlags(benchmark::internal::Benchmark* b) {
  for (const int flags : {SWS_FAST_BILINEAR, SWS_BILINEAR, SWS_POINT, SWS_AREA,
                          SWS_BILINEAR | SWS_ACCURATE_RND}) {
    b->Arg(flags);
  }
}

BENCHMARK(BM_ColourI420)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SwscaleI420)->Apply(SwscaleFlags)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ColourNv12)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SwscaleNv12)->Apply(SwscaleFlags)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
