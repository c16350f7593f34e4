// The upload of a memory picture for an encoder opened on Direct3D 11
// (castvault::MemoryPictureUpload): 1920x1080 BGRA or I420 written into the
// shared BGRA texture on a simulated NVIDIA adapter, flushed, per picture.
// The write runs on the device's GPU thread after the flush, so the time
// that counts is the process's CPU time (both threads) per picture; the
// wall time per picture is printed beside it. For comparison, the software
// encoder's conversion of the same BGRA picture to I420
// (colour::BgraToI420) on the caller's thread.
//
//   upload_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"
#include "platform/colour/BgraToYuv.h"
#include "video/MemoryPictureUpload.h"

using d3d11sw::ComPtr;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 4;

struct Pictures {
  std::vector<std::vector<uint8_t>> bgra;
  std::vector<std::vector<uint8_t>> i420;
  Pictures() {
    for (int f = 0; f < kFrames; ++f) {
      std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 4);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          uint8_t* p = &picture[(static_cast<size_t>(y) * kWidth + x) * 4];
          p[0] = static_cast<uint8_t>(x + 3 * f);
          p[1] = static_cast<uint8_t>(y * 2 + x / 7 + 5 * f);
          p[2] = static_cast<uint8_t>((x ^ y) + 11 * f);
          p[3] = 255;
        }
      }
      std::vector<uint8_t> planes(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
      uint8_t* y = planes.data();
      uint8_t* u = y + kWidth * kHeight;
      uint8_t* v = u + kWidth * kHeight / 4;
      colour::BgraToI420(picture.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2,
                         kWidth, kHeight, colour::Bt709Limited());
      bgra.push_back(std::move(picture));
      i420.push_back(std::move(planes));
    }
  }
};

const Pictures& TestPictures() {
  static const Pictures pictures;
  return pictures;
}

// The host's device on a simulated NVIDIA adapter.
ComPtr<ID3D11Device> HostDevice() {
  d3d11sw::SimulatedAdapter adapter;
  adapter.vendor_id = 0x10DE;
  adapter.description = L"bench";
  d3d11sw::SetSimulatedAdapters({adapter});
  ComPtr<IDXGIFactory1> factory;
  ComPtr<IDXGIAdapter> first;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid())) ||
      FAILED(factory->EnumAdapters(0, first.Put())) ||
      FAILED(D3D11CreateDevice(first.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                               D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()))) {
    return {};
  }
  return device;
}

void BM_Upload(benchmark::State& state) {
  const bool i420 = state.range(0) != 0;
  const Pictures& pictures = TestPictures();
  ComPtr<ID3D11Device> host = HostDevice();
  castvault::MemoryPictureUpload upload;
  std::string error;
  if (!host || !upload.Open(host.Get(), kWidth, kHeight, &error)) {
    state.SkipWithError(("no upload: " + error).c_str());
    return;
  }
  int frame = 0;
  for (auto _ : state) {
    RawBuffer picture{};
    if (i420) {
      uint8_t* y = const_cast<uint8_t*>(pictures.i420[static_cast<size_t>(frame)].data());
      picture.type = RAW_BUFFER_I420;
      picture.plane[0] = y;
      picture.plane[1] = y + kWidth * kHeight;
      picture.plane[2] = picture.plane[1] + kWidth * kHeight / 4;
      picture.stride[0] = kWidth;
      picture.stride[1] = picture.stride[2] = kWidth / 2;
    } else {
      picture.type = RAW_BUFFER_BGRA;
      picture.plane[0] = const_cast<uint8_t*>(pictures.bgra[static_cast<size_t>(frame)].data());
      picture.stride[0] = kWidth * 4;
    }
    if (!upload.Upload(picture, picture.type, kWidth, kHeight, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    frame = (frame + 1) % kFrames;
  }
  state.SetLabel(i420 ? "I420 1080p" : "BGRA 1080p");
}
BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The memory road's own conversion, for scale.
void BM_BgraToI420(benchmark::State& state) {
  const Pictures& pictures = TestPictures();
  std::vector<uint8_t> planes(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  uint8_t* y = planes.data();
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + kWidth * kHeight / 4;
  int frame = 0;
  for (auto _ : state) {
    colour::BgraToI420(pictures.bgra[static_cast<size_t>(frame)].data(), kWidth * 4, y, kWidth,
                       u, kWidth / 2, v, kWidth / 2, kWidth, kHeight, colour::Bt709Limited());
    benchmark::DoNotOptimize(planes.data());
    frame = (frame + 1) % kFrames;
  }
  state.SetLabel("BGRA to I420 1080p");
}
BENCHMARK(BM_BgraToI420)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
