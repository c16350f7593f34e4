// The cost of the AMD path around the encoder itself.
//
//   amd_path_bench [PICTURES]     (default 150, at 1920x1080, 30 fps)
//
// The same moving pictures go, in one run,
//   - through the software path: BGRA in memory, libyuv ARGBToI420 into
//     X264Encoder's planes, Encode (x264 "veryfast", its own threads);
//   - through the AMD path: a BGRA texture of the host's device on a
//     simulated AMD machine, AMDHWEncoder::EncodeTexture in shared-copy mode
//     on the stand-in AMF runtime (x264 underneath, on the runtime's own
//     thread).
//
// On a real GPU the runtime's encoding costs the CPU nothing, so the AMD
// path's overhead is the CPU time of the calling thread (the x264 work runs
// on the stand-in's thread and is left out): the shared-texture copy into
// the pooled NV12 input texture with the BGRA to NV12 conversion, surface
// and property handling, the packet copy. The copies and the conversion run
// on the Direct3D layer's GPU thread, as on a GPU, and the stand-in reads
// the texture back on its own thread: neither is the host's CPU time (both
// are printed). The figure of merit
// is that overhead per picture as a share of the software path's CPU time per
// picture (target: under 20 %). The host's drawing of the picture is not
// counted.
//
// Allocations: operator new is counted per thread and per module of its
// caller; once the pool is warm (after the first 30 pictures) the bench
// reports the blocks and bytes the library allocated per picture on the
// calling thread (the packet's shared count: packets are shared by design),
// the blocks the stand-in runtime allocated there (its surface object,
// observer list and properties, as a real runtime's surfaces are its own),
// and whether any input texture was made after warm-up.
//
// The host pushes its pictures at 30 fps, as a capturing host does.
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
#include <new>
#include <thread>
#include <vector>

#include "video/AMDHWEncoder.h"
#include "video/X264Encoder.h"
#include "platform/d3d11/D3D11.h"

namespace {

// Blocks and bytes asked for on this thread by the library (this program and
// the library code linked into it), and blocks asked for by the stand-in
// runtime's module and by the Direct3D 11 layer's (which records the GPU
// work, as the Direct3D runtime does), told apart by the module of the
// caller of operator new.
thread_local uint64_t t_blocks = 0;
thread_local uint64_t t_bytes = 0;
thread_local uint64_t t_runtime_blocks = 0;
thread_local uint64_t t_layer_blocks = 0;
const void* g_runtimeBase = nullptr;  // set once before the timed runs
const void* g_layerBase = nullptr;    // likewise

void* Allocate(std::size_t size, const void* caller) {
  Dl_info info{};
  const bool known = (g_runtimeBase || g_layerBase) && dladdr(caller, &info);
  if (known && info.dli_fbase == g_runtimeBase) {
    ++t_runtime_blocks;
  } else if (known && info.dli_fbase == g_layerBase) {
    ++t_layer_blocks;
  } else {
    ++t_blocks;
    t_bytes += size;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  return block;
}

void Free(void* block) noexcept { std::free(block); }

}  // namespace

// Replacements of the global allocation functions; they serve every module
// of the process, the stand-in runtime's included.
void* operator new(std::size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, __builtin_return_address(0));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, __builtin_return_address(0));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }

namespace {

using Clock = std::chrono::steady_clock;
using d3d11sw::ComPtr;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBitrate = 6000000;
constexpr int kWarmUp = 30;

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
  uint32_t seed = 12345u;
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

struct AmdExtras {
  double upload_ms = 0;
  double readback_ms = 0;  // the stand-in's texture read-back, on its own thread
  double gpu_ms = 0;       // the Direct3D layer's GPU threads
  double blocks_per_picture = 0;
  double runtime_blocks_per_picture = 0;
  double layer_blocks_per_picture = 0;
  double bytes_per_picture = 0;
  size_t textures_at_warm = 0;
  size_t textures_at_end = 0;
};

PathResult RunAmd(const std::vector<std::vector<uint8_t>>& pictures, AmdExtras* extras) {
  PathResult result;
  d3d11sw::SimulatedAdapter amd;
  amd.vendor_id = 0x1002;
  amd.device_id = 0x73BF;
  amd.description = L"AMD Radeon RX 6800 XT";
  d3d11sw::SetSimulatedAdapters({amd});
  setenv("CASTVAULT_SIM_ADAPTERS", "vendor=0x1002,device=0x73BF,name=AMD Radeon RX 6800 XT", 1);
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

  AMDHWEncoder encoder(nullptr, nullptr);
  if (encoder.InitD3D11(device.Get(), context.Get(), kWidth, kHeight, kFps, kFps, 0, 0, kBitrate,
                        /*shared_copy=*/true) != 0) {
    std::fprintf(stderr, "the AMD path does not open (stand-in or probe missing?)\n");
    std::exit(1);
  }

  using ReadbackFn = uint64_t (*)();
  auto readback = reinterpret_cast<ReadbackFn>(dlsym(RTLD_DEFAULT, "CastvaultAmfStandInReadbackNs"));
  const uint64_t readback0 = readback ? readback() : 0;
  const uint64_t gpu0 = d3d11sw::GetGpuThreadCpuNs();
  double cpu = 0;
  double upload_total = 0;
  double wall_calls = 0;
  uint64_t blocks = 0, bytes = 0, runtime_blocks = 0, layer_blocks = 0;
  const Clock::time_point wall0 = Clock::now();
  Clock::time_point next = wall0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::vector<uint8_t>& picture = pictures[i];
    // The host draws its picture (not counted).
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

    if (static_cast<int>(i) == kWarmUp) {
      extras->textures_at_warm = encoder.encoder().pool_counts().textures_made;
    }
    const uint64_t blocks0 = t_blocks, bytes0 = t_bytes, runtime0 = t_runtime_blocks;
    const uint64_t layer0 = t_layer_blocks;
    const double cpu0 = ThreadCpuMs();
    const Clock::time_point call0 = Clock::now();
    std::shared_ptr<FramePacket> packet;
    const int size = encoder.EncodeTexture(nullptr, handle, false, &packet);
    cpu += ThreadCpuMs() - cpu0;
    wall_calls += MsSince(call0);
    if (static_cast<int>(i) >= kWarmUp) {
      packet.reset();  // the caller's release is counted in neither
      blocks += t_blocks - blocks0;
      bytes += t_bytes - bytes0;
      runtime_blocks += t_runtime_blocks - runtime0;
      layer_blocks += t_layer_blocks - layer0;
    }
    if (size > 0) {
      ++result.packets;
      result.bytes += size;
    }
    next += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(next);
  }
  result.wall_ms = wall_calls / pictures.size();  // the EncodeTexture calls
  result.cpu_ms = cpu / pictures.size();
  extras->readback_ms =
      readback ? static_cast<double>(readback() - readback0) / 1e6 / pictures.size() : 0;
  extras->gpu_ms =
      static_cast<double>(d3d11sw::GetGpuThreadCpuNs() - gpu0) / 1e6 / pictures.size();
  extras->upload_ms = upload_total / pictures.size();
  const double measured = static_cast<double>(pictures.size() - kWarmUp);
  extras->blocks_per_picture = blocks / measured;
  extras->bytes_per_picture = bytes / measured;
  extras->runtime_blocks_per_picture = runtime_blocks / measured;
  extras->layer_blocks_per_picture = layer_blocks / measured;
  extras->textures_at_end = encoder.encoder().pool_counts().textures_made;
  encoder.Destory();
  d3d11sw::SetSimulatedAdapters({});
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 150;
  if (count < kWarmUp + 10) {
    std::fprintf(stderr, "usage: amd_path_bench [PICTURES >= %d]\n", kWarmUp + 10);
    return 2;
  }
  if (!dlopen(CASTVAULT_AMF_STANDIN, RTLD_NOW | RTLD_GLOBAL)) {
    std::fprintf(stderr, "cannot load the stand-in: %s\n", dlerror());
    return 1;
  }
  Dl_info runtime{};
  if (void* entry = dlsym(RTLD_DEFAULT, "AMFInit"); entry && dladdr(entry, &runtime)) {
    g_runtimeBase = runtime.dli_fbase;
  }
  Dl_info layer{};
  if (dladdr(reinterpret_cast<const void*>(&D3D11CreateDevice), &layer)) {
    g_layerBase = layer.dli_fbase;
  }
  std::vector<std::vector<uint8_t>> pictures(static_cast<size_t>(count),
                                             std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4));
  for (int i = 0; i < count; ++i) DrawPicture(i, &pictures[static_cast<size_t>(i)]);

  const PathResult software = RunSoftware(pictures);
  AmdExtras extras;
  const PathResult amd = RunAmd(pictures, &extras);
  // The calling thread's time is the path's own: the GPU work and the
  // stand-in's read-back run on other threads.
  const double overhead_ms = amd.cpu_ms;
  const double share = overhead_ms / software.cpu_ms;

  std::printf("path=software size=%dx%d pictures=%d cpu_ms=%.2f wall_ms=%.2f packets=%d bytes=%lld\n",
              kWidth, kHeight, count, software.cpu_ms, software.wall_ms, software.packets,
              static_cast<long long>(software.bytes));
  std::printf("path=amd size=%dx%d pictures=%d cpu_ms=%.2f standin_readback_ms=%.2f "
              "gpu_thread_ms=%.2f overhead_ms=%.2f wall_ms=%.2f host_upload_ms=%.2f "
              "packets=%d bytes=%lld allocs_per_picture=%.2f alloc_bytes_per_picture=%.0f "
              "standin_allocs_per_picture=%.2f layer_allocs_per_picture=%.2f "
              "pool_textures_warm=%zu pool_textures_end=%zu\n",
              kWidth, kHeight, count, amd.cpu_ms, extras.readback_ms, extras.gpu_ms, overhead_ms,
              amd.wall_ms,
              extras.upload_ms, amd.packets,
              static_cast<long long>(amd.bytes), extras.blocks_per_picture, extras.bytes_per_picture,
              extras.runtime_blocks_per_picture, extras.layer_blocks_per_picture,
              extras.textures_at_warm, extras.textures_at_end);
  const bool pool_steady = extras.textures_at_end == extras.textures_at_warm;
  // The packet's shared count is the one block a picture needs.
  const bool no_picture_sized = extras.bytes_per_picture < kWidth * kHeight / 4;
  const bool one_block = extras.blocks_per_picture <= 1.05;
  std::printf("overhead_share=%.3f target=0.200 %s pool=%s library_allocations=%s\n", share,
              share < 0.20 ? "MET" : "MISSED", pool_steady ? "steady" : "GREW",
              !no_picture_sized ? "PICTURE-SIZED" : one_block ? "packet-only" : "MORE-THAN-THE-PACKET");
  return 0;
}
