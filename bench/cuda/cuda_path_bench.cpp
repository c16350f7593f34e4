// The CUDA encoder's path against the software encoder.
//
//   cuda_path_bench [PICTURES]     (default 150, at 1920x1080, 30 fps)
//
// The same moving I420 pictures go, in one run,
//   - through the software path: copied into X264Encoder's planes, Encode
//     (x264 "veryfast", its own threads);
//   - through the CUDA path: copied into CNvEncoder's page-locked planes,
//     Encode: the luma upload, the chroma upload, the InterleaveUV kernel
//     (interpreted by the stand-in CUDA driver), the NVENC picture on the
//     stand-in runtime (x264 "ultrafast" underneath, one thread).
//
// Reported per picture: wall and CPU time of each path, the wall time the
// interpreted kernel took (its blocks run on every core, as a GPU's run on
// its multiprocessors) and its share of the CUDA path's wall time, and the
// CPU time the stand-in NVENC runtime spent in x264. The verdict: the CUDA path within
// twice the software path's wall time per picture.
//
// Output: one key=value line per path and a verdict line.
#include <dlfcn.h>
#include <libyuv/planar_functions.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "NvEncoder/CNvEncoder.h"
#include "video/X264Encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBitrate = 6000000;

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct I420 {
  std::vector<uint8_t> y, u, v;
};

// Luma gradient with cells sliding sideways and a fixed grain; chroma cells.
I420 DrawPicture(int frame) {
  I420 picture;
  picture.y.resize(static_cast<size_t>(kWidth) * kHeight);
  picture.u.resize(picture.y.size() / 4);
  picture.v.resize(picture.y.size() / 4);
  uint32_t seed = 12345u;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int cell = ((x + frame * 6) / (kWidth / 4)) % 4 + (y >= kHeight / 2 ? 4 : 0);
      const int v = 40 + cell * 20 + (x + y) / 64 + static_cast<int>((seed >> 28) & 7);
      picture.y[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(v > 235 ? 235 : v);
    }
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) {
      const int cell = ((2 * x + frame * 6) / (kWidth / 4)) % 4 + (y >= kHeight / 4 ? 4 : 0);
      picture.u[static_cast<size_t>(y) * kWidth / 2 + x] = static_cast<uint8_t>(64 + cell * 16);
      picture.v[static_cast<size_t>(y) * kWidth / 2 + x] = static_cast<uint8_t>(192 - cell * 16);
    }
  }
  return picture;
}

struct PathResult {
  double cpu_ms = 0;   // per picture
  double wall_ms = 0;  // per picture
  int packets = 0;
  int64_t bytes = 0;
};

template <typename Encoder>
PathResult Run(Encoder* encoder, const std::vector<I420>& pictures) {
  PathResult result;
  const double cpu0 = ProcessCpuMs();
  const Clock::time_point wall0 = Clock::now();
  for (const I420& picture : pictures) {
    uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int ys = 0, us = 0, vs = 0;
    encoder->GetInputPlanes(&y, &ys, &u, &us, &v, &vs);
    libyuv::I420Copy(picture.y.data(), kWidth, picture.u.data(), kWidth / 2, picture.v.data(),
                     kWidth / 2, y, ys, u, us, v, vs, kWidth, kHeight);
    std::shared_ptr<FramePacket> packet;
    const int size = encoder->Encode(false, &packet);
    if (size < 0) {
      std::fprintf(stderr, "a picture failed\n");
      std::exit(1);
    }
    if (size > 0) {
      ++result.packets;
      result.bytes += size;
    }
  }
  result.cpu_ms = (ProcessCpuMs() - cpu0) / pictures.size();
  result.wall_ms = MsSince(wall0) / pictures.size();
  return result;
}

using StatsFn = void (*)(uint64_t*, uint64_t*);

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 150;
  if (count < 40) {
    std::fprintf(stderr, "usage: cuda_path_bench [PICTURES >= 40]\n");
    return 2;
  }
  void* cuda = dlopen(CASTVAULT_CUDA_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  void* nvenc = dlopen(CASTVAULT_NVENC_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  if (!cuda || !nvenc) {
    std::fprintf(stderr, "the stand-in runtimes do not load: %s\n", dlerror());
    return 1;
  }
  auto kernel_stats = reinterpret_cast<StatsFn>(dlsym(cuda, "CastvaultCudaStandInStats"));
  auto x264_stats = reinterpret_cast<StatsFn>(dlsym(nvenc, "CastvaultNvencStandInStats"));
  std::vector<I420> pictures;
  pictures.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) pictures.push_back(DrawPicture(i));

  castvault::X264Encoder software([](int, const char*, void*) {}, nullptr);
  if (software.Init(kWidth, kHeight, kFps, kFps, 0, 0, kBitrate, 1, 0) != 0) {
    std::fprintf(stderr, "x264 does not open\n");
    return 1;
  }
  const PathResult soft = Run(&software, pictures);
  software.Destory();

  castvault::CNvEncoder cuda_encoder(
      [](int, const char* text, void*) { std::fprintf(stderr, "%s\n", text); }, nullptr);
  if (cuda_encoder.Init(kWidth, kHeight, kFps, kFps, 0, 0, kBitrate, 1, 0) != 0) {
    std::fprintf(stderr, "the CUDA encoder does not open\n");
    return 1;
  }
  uint64_t kernel_ns0 = 0, launches0 = 0, x264_ns0 = 0, x264_pictures0 = 0;
  if (kernel_stats) kernel_stats(&kernel_ns0, &launches0);
  if (x264_stats) x264_stats(&x264_ns0, &x264_pictures0);
  const PathResult path = Run(&cuda_encoder, pictures);
  uint64_t kernel_ns = 0, launches = 0, x264_ns = 0, x264_pictures = 0;
  if (kernel_stats) kernel_stats(&kernel_ns, &launches);
  if (x264_stats) x264_stats(&x264_ns, &x264_pictures);
  cuda_encoder.Destory();

  const double kernel_ms = (kernel_ns - kernel_ns0) / 1e6 / static_cast<double>(launches - launches0);
  const double x264_ms = (x264_ns - x264_ns0) / 1e6 / static_cast<double>(x264_pictures - x264_pictures0);
  std::printf("software pictures=%d wall_ms=%.2f cpu_ms=%.2f packets=%d kbit_per_picture=%.1f\n", count,
              soft.wall_ms, soft.cpu_ms, soft.packets,
              soft.packets ? soft.bytes * 8.0 / 1000 / soft.packets : 0.0);
  std::printf("cuda pictures=%d wall_ms=%.2f cpu_ms=%.2f packets=%d kernel_ms=%.2f kernel_share=%.1f%% "
              "standin_x264_ms=%.2f rest_ms=%.2f\n",
              count, path.wall_ms, path.cpu_ms, path.packets, kernel_ms,
              100.0 * kernel_ms / path.wall_ms, x264_ms, path.wall_ms - kernel_ms - x264_ms);
  const double ratio = path.wall_ms / soft.wall_ms;
  std::printf("verdict ratio=%.2f %s (the CUDA path within 2x the software path per picture)\n", ratio,
              ratio <= 2.0 ? "PASS" : "FAIL");
  return 0;
}
