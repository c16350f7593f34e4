// The cost of the NVIDIA path around the encoder itself.
//
//   nvenc_path_bench [PICTURES]     (default 150, at 1920x1080, 30 fps)
//
// The same moving pictures go, in one run,
//   - through the software path: BGRA in memory, libyuv ARGBToI420 into
//     X264Encoder's planes, Encode (x264 "veryfast", its own threads);
//   - through the NVIDIA path: a BGRA texture of the host's device on a
//     simulated NVIDIA machine, NvEncoderD3D11Wrapper::EncodeTexture in
//     shared-copy mode on the stand-in NVENC runtime (x264 underneath).
//
// On a real GPU the runtime's encoding costs the CPU nothing. The stand-in
// reads and encodes each picture on a thread of its own, and the copies and
// conversions run on the Direct3D layer's GPU thread, as on a GPU, so the
// NVIDIA path's overhead is the CPU time of the calling thread: recording the
// shared-texture copy, mapping, the packet copy and the bookkeeping (the
// stand-in's x264 time and the GPU thread's time are printed beside it).
// The figure of merit is that overhead
// per picture as a share of the software path's CPU time per picture
// (target: under 15 %). The host's drawing of the picture is not counted.
//
// Output: one key=value line per path and a verdict line.
#include <dlfcn.h>
#include <libyuv/convert.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "video/NvEncoderD3D11Wrapper.h"
#include "video/X264Encoder.h"
#include "platform/d3d11/D3D11.h"

namespace {

using Clock = std::chrono::steady_clock;
using d3d11sw::ComPtr;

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

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Colour cells sliding sideways over a gradient, with a little fixed grain.
void DrawPicture(int frame, std::vector<uint8_t>* bgra) {
  static const uint8_t kCells[8][3] = {{0, 0, 255}, {0, 255, 0},   {255, 0, 0},   {255, 255, 255},
                                       {0, 0, 0},   {0, 255, 255}, {255, 255, 0}, {255, 0, 255}};
  uint32_t seed = 12345u;  // the same grain in every picture: only the cells move
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = bgra->data() + static_cast<size_t>(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x) {
      const int cell = (((x + frame * 6) / (kWidth / 4)) % 4) + (y >= kHeight / 2 ? 4 : 0);
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>((seed >> 28) & 7) - 4;
      const int gradient = (x + y) / 32;
      for (int c = 0; c < 3; ++c) {
        int v = kCells[cell][c] / 2 + gradient + grain;
        row[x * 4 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
      row[x * 4 + 3] = 255;
    }
  }
}

struct PathResult {
  double cpu_ms = 0;   // per picture
  double wall_ms = 0;  // per picture
  int packets = 0;
  int64_t bytes = 0;
};

PathResult RunSoftware(const std::vector<std::vector<uint8_t>>& pictures) {
  PathResult result;
  castvault::X264Encoder encoder([](int, const char*, void*) {}, nullptr);
  if (encoder.Init(kWidth, kHeight, kFps, kFps, 0, 0, kBitrate, 1, 0) != 0 ||
      encoder.GenerateHeaders() != 0) {
    std::fprintf(stderr, "x264 does not open\n");
    std::exit(1);
  }
  const double cpu0 = ProcessCpuMs();
  const Clock::time_point wall0 = Clock::now();
  for (const std::vector<uint8_t>& picture : pictures) {
    uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int ys = 0, us = 0, vs = 0;
    encoder.GetInputPlanes(&y, &ys, &u, &us, &v, &vs);
    libyuv::ARGBToI420(picture.data(), kWidth * 4, y, ys, u, us, v, vs, kWidth, kHeight);
    const int size = encoder.Encode(false, nullptr);
    if (size > 0) {
      ++result.packets;
      result.bytes += size;
    }
  }
  result.cpu_ms = (ProcessCpuMs() - cpu0) / pictures.size();
  result.wall_ms = MsSince(wall0) / pictures.size();
  encoder.Destory();
  return result;
}

using StatsFn = void (*)(uint64_t*, uint64_t*);

PathResult RunNvidia(const std::vector<std::vector<uint8_t>>& pictures, double* x264_ms,
                     double* upload_ms, double* gpu_ms) {
  PathResult result;
  d3d11sw::SimulatedAdapter nvidia;
  nvidia.vendor_id = 0x10DE;
  nvidia.device_id = 0x2484;
  nvidia.description = L"NVIDIA GeForce RTX 3070";
  d3d11sw::SetSimulatedAdapters({nvidia});
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                               D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()))) {
    std::fprintf(stderr, "no device\n");
    std::exit(1);
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = kWidth;
  desc.Height = kHeight;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  ComPtr<ID3D11Texture2D> texture;
  device->CreateTexture2D(&desc, nullptr, texture.Put());
  D3D11_TEXTURE2D_DESC upload_desc = desc;
  upload_desc.Usage = D3D11_USAGE_DYNAMIC;
  upload_desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  upload_desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  upload_desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> upload;
  device->CreateTexture2D(&upload_desc, nullptr, upload.Put());
  ComPtr<IDXGIResource> resource;
  HANDLE handle = 0;
  if (!texture || !upload || FAILED(texture->QueryInterface(IID_IDXGIResource, resource.PutVoid())) ||
      FAILED(resource->GetSharedHandle(&handle))) {
    std::fprintf(stderr, "no shared texture\n");
    std::exit(1);
  }

  castvault::NvEncoderD3D11Wrapper encoder(nullptr, nullptr);
  if (encoder.InitD3D11(device.Get(), context.Get(), kWidth, kHeight, kFps, kFps, 0, 0, kBitrate,
                        /*shared_copy=*/true) != 0) {
    std::fprintf(stderr, "the NVIDIA path does not open (stand-in missing?)\n");
    std::exit(1);
  }
  auto stats = reinterpret_cast<StatsFn>(dlsym(RTLD_DEFAULT, "CastvaultNvencStandInStats"));
  uint64_t x264_ns0 = 0;
  if (stats) stats(&x264_ns0, nullptr);
  const uint64_t gpu_ns0 = d3d11sw::GetGpuThreadCpuNs();

  double cpu = 0;
  double upload_total = 0;
  const Clock::time_point wall0 = Clock::now();
  double wall_host = 0;
  for (const std::vector<uint8_t>& picture : pictures) {
    // The host draws its picture (not counted).
    const Clock::time_point host0 = Clock::now();
    const double host_cpu0 = ThreadCpuMs();
    D3D11_MAPPED_SUBRESOURCE mapped{};
    context->Map(upload.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch,
                  picture.data() + static_cast<size_t>(y) * kWidth * 4, kWidth * 4);
    }
    context->Unmap(upload.Get(), 0);
    context->CopyResource(texture.Get(), upload.Get());
    upload_total += ThreadCpuMs() - host_cpu0;
    wall_host += MsSince(host0);

    const double cpu0 = ThreadCpuMs();
    std::shared_ptr<FramePacket> packet;
    const int size = encoder.EncodeTexture(nullptr, handle, false, &packet);
    cpu += ThreadCpuMs() - cpu0;
    if (size > 0) {
      ++result.packets;
      result.bytes += size;
    }
  }
  result.wall_ms = (MsSince(wall0) - wall_host) / pictures.size();
  result.cpu_ms = cpu / pictures.size();
  uint64_t x264_ns1 = 0;
  if (stats) stats(&x264_ns1, nullptr);
  *x264_ms = static_cast<double>(x264_ns1 - x264_ns0) / 1e6 / pictures.size();
  *gpu_ms = static_cast<double>(d3d11sw::GetGpuThreadCpuNs() - gpu_ns0) / 1e6 / pictures.size();
  *upload_ms = upload_total / pictures.size();
  encoder.Destory();
  d3d11sw::SetSimulatedAdapters({});
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 150;
  if (count < 10) {
    std::fprintf(stderr, "usage: nvenc_path_bench [PICTURES >= 10]\n");
    return 2;
  }
  if (!dlopen(CASTVAULT_NVENC_STANDIN, RTLD_NOW | RTLD_GLOBAL)) {
    std::fprintf(stderr, "cannot load the stand-in: %s\n", dlerror());
    return 1;
  }
  std::vector<std::vector<uint8_t>> pictures(static_cast<size_t>(count),
                                             std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4));
  for (int i = 0; i < count; ++i) DrawPicture(i, &pictures[static_cast<size_t>(i)]);

  const PathResult software = RunSoftware(pictures);
  double x264_ms = 0, upload_ms = 0, gpu_ms = 0;
  const PathResult nvidia = RunNvidia(pictures, &x264_ms, &upload_ms, &gpu_ms);
  const double overhead_ms = nvidia.cpu_ms;
  const double share = overhead_ms / software.cpu_ms;

  std::printf("path=software size=%dx%d pictures=%d cpu_ms=%.2f wall_ms=%.2f packets=%d bytes=%lld\n",
              kWidth, kHeight, count, software.cpu_ms, software.wall_ms, software.packets,
              static_cast<long long>(software.bytes));
  std::printf("path=nvidia size=%dx%d pictures=%d cpu_ms=%.2f wall_ms=%.2f standin_x264_ms=%.2f "
              "gpu_thread_ms=%.2f overhead_ms=%.2f host_upload_ms=%.2f packets=%d bytes=%lld\n",
              kWidth, kHeight, count, nvidia.cpu_ms, nvidia.wall_ms, x264_ms, gpu_ms, overhead_ms,
              upload_ms,
              nvidia.packets, static_cast<long long>(nvidia.bytes));
  std::printf("overhead_share=%.3f target=0.150 %s\n", share, share < 0.15 ? "MET" : "MISSED");
  return 0;
}
