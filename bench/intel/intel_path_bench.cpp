// The cost of the Intel Quick Sync path around the encoder itself.
//
//   intel_path_bench [PICTURES]     (default 150, at 1920x1080, 30 fps)
//
// The same moving pictures go, in one run,
//   - through the software path: BGRA in memory, libyuv ARGBToI420 into
//     X264Encoder's planes, Encode (x264 "veryfast", its own threads);
//   - through the Intel path on an integrated Intel machine: a BGRA texture
//     of the host's device, IntelQSVEncoder::EncodeTexture, which converts
//     to NV12 on the device, copies the result through a staging texture
//     into system-memory planes and hands them to a Media SDK session (the
//     stand-in runtime, x264 underneath, one B-frame);
//   - through the Intel path on a discrete Intel adapter with the host on
//     Intel: conversion into a shared NV12 texture that the session copies
//     into its video-memory surface.
//
// On real hardware the runtime's encoding and its reading of the input
// surface cost the CPU nothing or little, so the path's overhead is its CPU
// time minus what the stand-in spent inside x264 and reading surfaces (the
// stand-in reports both): recording the BGRA to NV12 conversion (which the
// software Direct3D 11 layer runs on its GPU thread, as a GPU would: that
// thread's time is not the host's), reading the staging copy, the packet copy
// and the session's task bookkeeping. The figure of
// merit is that overhead per picture as a share of the software path's CPU
// time per picture (target: under 20 %). The conversion and the staging copy
// are also timed alone, on the same textures, to split the overhead up. The
// host's drawing of the picture is not counted.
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
#include <string>
#include <vector>

#include "EncodeCommon/d3d11/GSTexture2D.h"
#include "EncodeCommon/d3d11/RGBToNV12ConverterD3D11.h"
#include "video/IntelQSVEncoder.h"
#include "video/X264Encoder.h"
#include "platform/Platform.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"

namespace {

using Clock = std::chrono::steady_clock;
using d3d11sw::ComPtr;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBitrate = 6000000;
constexpr double kTarget = 0.20;

const char kIntegrated[] = "vendor=0x8086,device=0x5917,name=Intel UHD 620;vendor=0x1414";
const char kDiscrete[] =
    "vendor=0x8086,device=0x4680,name=Intel UHD 770;"
    "vendor=0x8086,device=0x56A0,name=Intel Arc A770,vram=17179869184,budget=8589934592;"
    "vendor=0x1414";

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
  double x264_ms = 0;          // stand-in: inside x264, per picture
  double surface_read_ms = 0;  // stand-in: reading input surfaces, per picture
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

// The simulated machine, and the host's device on adapter `host_adapter`.
struct Machine {
  Machine(const char* text, UINT host_adapter) {
    d3d11sw::SimulatedAdapterList list;
    if (!d3d11sw::ParseSimulatedAdapters(text, &list)) Fail("bad machine");
    d3d11sw::SetSimulatedAdapterList(list);
    setenv("CASTVAULT_SIM_ADAPTERS", text, 1);  // for the probe
    ComPtr<IDXGIFactory1> factory;
    ComPtr<IDXGIAdapter1> adapter;
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid())) ||
        FAILED(factory->EnumAdapters1(host_adapter, adapter.Put())) ||
        FAILED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
                                 D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()))) {
      Fail("no device");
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
    device->CreateTexture2D(&desc, nullptr, texture.Put());
    D3D11_TEXTURE2D_DESC upload_desc = desc;
    upload_desc.Usage = D3D11_USAGE_DYNAMIC;
    upload_desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    upload_desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    device->CreateTexture2D(&upload_desc, nullptr, upload.Put());
    if (!texture || !upload) Fail("no textures");
  }
  ~Machine() {
    context.Reset();
    device.Reset();
    d3d11sw::SetSimulatedAdapters({});
    unsetenv("CASTVAULT_SIM_ADAPTERS");
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }

  // The host draws its picture into the texture (not counted).
  void Draw(const std::vector<uint8_t>& picture) {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    context->Map(upload.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch,
                  picture.data() + static_cast<size_t>(y) * kWidth * 4, kWidth * 4);
    }
    context->Unmap(upload.Get(), 0);
    context->CopyResource(texture.Get(), upload.Get());
  }

  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11Texture2D> upload;
};

using StatsFn = void (*)(uint64_t*, uint64_t*, uint64_t*);

PathResult RunIntel(const std::vector<std::vector<uint8_t>>& pictures, const char* machine_text,
                    UINT host_adapter) {
  PathResult result;
  Machine machine(machine_text, host_adapter);
  IntelQSVEncoder encoder(nullptr, nullptr);
  if (encoder.InitD3D11(machine.device.Get(), machine.context.Get(), kWidth, kHeight, kFps, kFps,
                        0, 0, kBitrate, /*shared_copy=*/false) != 0) {
    Machine::Fail("the Intel path does not open (stand-in or probe missing?)");
  }
  if (encoder.ReorderDepth() != 1) Machine::Fail("the session has no B-frames");
  auto stats = reinterpret_cast<StatsFn>(dlsym(RTLD_DEFAULT, "CastvaultMfxStandInStats"));
  if (!stats) Machine::Fail("the stand-in reports no statistics");
  uint64_t x264_ns0 = 0, read_ns0 = 0;
  stats(&x264_ns0, &read_ns0, nullptr);

  double cpu = 0;
  double wall = 0;
  for (const std::vector<uint8_t>& picture : pictures) {
    machine.Draw(picture);
    const Clock::time_point wall0 = Clock::now();
    const double cpu0 = ThreadCpuMs();
    std::shared_ptr<FramePacket> packet;
    const int size = encoder.EncodeTexture(machine.texture.Get(), 0, false, &packet);
    cpu += ThreadCpuMs() - cpu0;
    wall += MsSince(wall0);
    if (size > 0) {
      ++result.packets;
      result.bytes += size;
    }
  }
  uint64_t x264_ns1 = 0, read_ns1 = 0;
  stats(&x264_ns1, &read_ns1, nullptr);
  result.cpu_ms = cpu / pictures.size();
  result.wall_ms = wall / pictures.size();
  result.x264_ms = static_cast<double>(x264_ns1 - x264_ns0) / 1e6 / pictures.size();
  result.surface_read_ms = static_cast<double>(read_ns1 - read_ns0) / 1e6 / pictures.size();
  encoder.Destory();
  return result;
}

// The integrated path's first two steps alone: conversion on the device and
// the staging copy into tightly packed planes.
void RunConversionAndStaging(const std::vector<std::vector<uint8_t>>& pictures,
                             double* convert_ms, double* staging_ms) {
  Machine machine(kIntegrated, 0);
  EncodeCommon::RGBToNV12ConverterD3D11 converter;
  if (!converter.Init(machine.device.Get(), machine.context.Get())) Machine::Fail("no converter");
  D3D11_TEXTURE2D_DESC desc{};
  machine.texture->GetDesc(&desc);
  desc.Format = DXGI_FORMAT_NV12;
  desc.MiscFlags = 0;
  EncodeCommon::GSTexture2D target(machine.device.Get());
  EncodeCommon::GSTexture2D staging(machine.device.Get());
  if (!target.Create(desc)) Machine::Fail("no NV12 target");
  desc.BindFlags = 0;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  if (!staging.Create(desc)) Machine::Fail("no staging texture");
  std::vector<uint8_t> y_plane(static_cast<size_t>(kWidth) * kHeight);
  std::vector<uint8_t> uv_plane(static_cast<size_t>(kWidth) * kHeight / 2);

  double convert = 0, copy = 0;
  for (const std::vector<uint8_t>& picture : pictures) {
    machine.Draw(picture);
    const double cpu0 = ThreadCpuMs();
    if (FAILED(converter.ConvertRGBToNV12(machine.texture.Get(), target.texture(), false))) {
      Machine::Fail("conversion failed");
    }
    const double cpu1 = ThreadCpuMs();
    converter.context()->CopyResource(staging.texture(), target.texture());
    if (FAILED(staging.Map(converter.context())) || !staging.mapped().pData) {
      Machine::Fail("staging map failed");
    }
    const auto* src = static_cast<const uint8_t*>(staging.mapped().pData);
    const size_t pitch = staging.mapped().RowPitch;
    for (int row = 0; row < kHeight; ++row) {
      std::memcpy(y_plane.data() + static_cast<size_t>(row) * kWidth, src + row * pitch, kWidth);
    }
    for (int row = 0; row < kHeight / 2; ++row) {
      std::memcpy(uv_plane.data() + static_cast<size_t>(row) * kWidth,
                  src + (static_cast<size_t>(kHeight) + row) * pitch, kWidth);
    }
    staging.Unmap();
    copy += ThreadCpuMs() - cpu1;
    convert += cpu1 - cpu0;
  }
  *convert_ms = convert / pictures.size();
  *staging_ms = copy / pictures.size();
}

void PrintIntel(const char* name, const PathResult& intel, const PathResult& software,
                int count, double* share_out) {
  const double overhead_ms = intel.cpu_ms - intel.x264_ms - intel.surface_read_ms;
  const double share = overhead_ms / software.cpu_ms;
  const double share_with_read = (intel.cpu_ms - intel.x264_ms) / software.cpu_ms;
  std::printf("path=%s size=%dx%d pictures=%d cpu_ms=%.2f wall_ms=%.2f standin_x264_ms=%.2f "
              "standin_surface_read_ms=%.2f overhead_ms=%.2f overhead_share=%.3f "
              "overhead_share_with_read=%.3f packets=%d bytes=%lld\n",
              name, kWidth, kHeight, count, intel.cpu_ms, intel.wall_ms, intel.x264_ms,
              intel.surface_read_ms, overhead_ms, share, share_with_read, intel.packets,
              static_cast<long long>(intel.bytes));
  *share_out = share;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 150;
  if (count < 10) {
    std::fprintf(stderr, "usage: intel_path_bench [PICTURES >= 10]\n");
    return 2;
  }
  const std::string standin = platform::HostExecutableDir() + "/standins/libmfx-gen.so.1.2";
  if (!dlopen(standin.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    std::fprintf(stderr, "cannot load the stand-in: %s\n", dlerror());
    return 1;
  }
  std::vector<std::vector<uint8_t>> pictures(
      static_cast<size_t>(count), std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4));
  for (int i = 0; i < count; ++i) DrawPicture(i, &pictures[static_cast<size_t>(i)]);

  const PathResult software = RunSoftware(pictures);
  const PathResult integrated = RunIntel(pictures, kIntegrated, 0);
  const PathResult discrete = RunIntel(pictures, kDiscrete, 1);
  double convert_ms = 0, staging_ms = 0;
  RunConversionAndStaging(pictures, &convert_ms, &staging_ms);

  std::printf("path=software size=%dx%d pictures=%d cpu_ms=%.2f wall_ms=%.2f packets=%d "
              "bytes=%lld\n",
              kWidth, kHeight, count, software.cpu_ms, software.wall_ms, software.packets,
              static_cast<long long>(software.bytes));
  double integrated_share = 0, discrete_share = 0;
  PrintIntel("intel-integrated", integrated, software, count, &integrated_share);
  PrintIntel("intel-discrete", discrete, software, count, &discrete_share);
  const double integrated_overhead =
      integrated.cpu_ms - integrated.x264_ms - integrated.surface_read_ms;
  std::printf("split=intel-integrated conversion_ms=%.2f staging_copy_ms=%.2f "
              "session_and_bookkeeping_ms=%.2f\n",
              convert_ms, staging_ms, integrated_overhead - convert_ms - staging_ms);
  const bool met = integrated_share < kTarget && discrete_share < kTarget;
  std::printf("overhead_share=%.3f/%.3f target=%.3f %s\n", integrated_share, discrete_share,
              kTarget, met ? "MET" : "MISSED");
  return 0;
}
