// 1920x1080 BGRA to NV12: the software Direct3D 11 video processor
// (VideoProcessorBlt, BT.709 limited range, as RGBToNV12ConverterD3D11 sets
// it up) against libyuv's ARGBToNV12 (BT.601 limited range) on the same
// frames in one run. Prints both times per frame and their ratio.
//
//   gpu_convert_bench [--benchmark_repetitions=N ...]
//
// With repetitions the ratio is taken from the medians.
//
// Four different frames rotate, so that no frame stays in the cache. The
// processor's textures are the layer's own, rows 256-byte aligned; libyuv
// gets the same pictures packed.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/d3d11/D3D11.h"

using d3d11sw::ComPtr;

namespace {

constexpr UINT kWidth = 1920;
constexpr UINT kHeight = 1080;
constexpr int kFrames = 4;

// Builds one BGRA frame with rows packed at kWidth*4 bytes and alpha always 255. The index shifts
// blue, green and red by 3, 5 and 11 per step, so the four frames differ. For example, pixel x=10,
// y=2 of frame 1 gets B=10+3=13, G=4+1+5=10 and R=(10^2)+11=19.
std::vector<uint8_t> Frame(int index) {
  std::vector<uint8_t> bgra(size_t{kWidth} * kHeight * 4);
  for (UINT y = 0; y < kHeight; ++y) {
    for (UINT x = 0; x < kWidth; ++x) {
      uint8_t* p = &bgra[(size_t{y} * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x + 3 * index);
      p[1] = static_cast<uint8_t>(y * 2 + x / 7 + 5 * index);
      p[2] = static_cast<uint8_t>((x ^ y) + 11 * index);
      p[3] = 255;
    }
  }
  return bgra;
}

// The function-local static builds all kFrames frames on the first call only. Each frame is
// 1920*1080*4 = 8,294,400 bytes, so the set is about 33 MB, larger than typical caches.
const std::vector<std::vector<uint8_t>>& Frames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> made;
    for (int i = 0; i < kFrames; ++i) made.push_back(Frame(i));
    return made;
  }();
  return frames;
}

// Open must succeed before Blt is called. inputs[i] views sources[i], and all of them write into
// the one NV12 target through output.
struct Processor {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11VideoDevice> video_device;
  ComPtr<ID3D11VideoContext> video_context;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ComPtr<ID3D11VideoProcessor> processor;
  std::vector<ComPtr<ID3D11Texture2D>> sources;
  std::vector<ComPtr<ID3D11VideoProcessorInputView>> inputs;
  ComPtr<ID3D11Texture2D> target;
  ComPtr<ID3D11VideoProcessorOutputView> output;

  // The simulated adapter list is set before D3D11CreateDevice, so the hardware driver type
  // resolves to it. On any failure this returns false and leaves the members created so far in
  // place.
  bool Open(UINT out_width, UINT out_height) {
    d3d11sw::SimulatedAdapter adapter;
    adapter.vendor_id = 0x10DE;
    adapter.description = L"bench";
    d3d11sw::SetSimulatedAdapters({adapter});
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                 D3D11_SDK_VERSION, device.Put(), nullptr, context.Put())) ||
        FAILED(device->QueryInterface(IID_ID3D11VideoDevice, video_device.PutVoid())) ||
        FAILED(context->QueryInterface(IID_ID3D11VideoContext, video_context.PutVoid()))) {
      return false;
    }
    // Because the content description sets input to the frame size and output to out_width x
    // out_height, the 720p run scales as well as converts.
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameRate = content.OutputFrameRate = {1, 1};
    content.InputWidth = kWidth;
    content.InputHeight = kHeight;
    content.OutputWidth = out_width;
    content.OutputHeight = out_height;
    if (FAILED(video_device->CreateVideoProcessorEnumerator(&content, enumerator.Put())) ||
        FAILED(video_device->CreateVideoProcessor(enumerator.Get(), 0, processor.Put()))) {
      return false;
    }
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
    space.Usage = 1;
    space.RGB_Range = 1;
    space.YCbCr_Matrix = 1;
    video_context->VideoProcessorSetOutputColorSpace(processor.Get(), &space);

    // One desc serves twice. First it describes the BGRA sources, each filled from its frame;
    // afterwards it is edited into the NV12 render target at the output size.
    D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                              D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
    for (const std::vector<uint8_t>& frame : Frames()) {
      // The row pitch is 1920*4 = 7680 bytes, matching the packed frame rows.
      const D3D11_SUBRESOURCE_DATA data{frame.data(), kWidth * 4, 0};
      // The empty slots are appended before the create calls, so Put() writes into the new last
      // element and the two vectors stay the same length.
      sources.emplace_back();
      inputs.emplace_back();
      if (FAILED(device->CreateTexture2D(&desc, &data, sources.back().Put())) ||
          FAILED(video_device->CreateVideoProcessorInputView(sources.back().Get(), enumerator.Get(),
                                                             &in_desc, inputs.back().Put()))) {
        return false;
      }
    }
    desc.Width = out_width;
    desc.Height = out_height;
    desc.Format = DXGI_FORMAT_NV12;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
    return SUCCEEDED(device->CreateTexture2D(&desc, nullptr, target.Put())) &&
           SUCCEEDED(video_device->CreateVideoProcessorOutputView(target.Get(), enumerator.Get(),
                                                                  &out_desc, output.Put()));
  }

  // `frame` must be in [0, kFrames). A single enabled stream is blitted into output frame 0, so
  // each call overwrites the previous result.
  HRESULT Blt(int frame) {
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = 1;
    stream.pInputSurface = inputs[static_cast<size_t>(frame)].Get();
    return video_context->VideoProcessorBlt(processor.Get(), output.Get(), 0, 1, &stream);
  }
};

void ProcessorBlt(benchmark::State& state, UINT out_width, UINT out_height) {
  Processor p;
  // Setup stays outside the timed loop, so device and texture creation are not counted.
  if (!p.Open(out_width, out_height)) {
    state.SkipWithError("cannot set up the video processor");
    return;
  }
  int frame = 0;
  for (auto _ : state) {
    if (FAILED(p.Blt(frame))) {
      state.SkipWithError("VideoProcessorBlt failed");
      break;
    }
    // The frame index cycles 0, 1, 2, 3, 0, and so on, matching the four input views.
    frame = (frame + 1) % kFrames;
  }
  // One item is one frame, so the reported items per second are frames per second. This also runs
  // after an early break, counting only the iterations completed.
  state.SetItemsProcessed(state.iterations());
}

void BM_VideoProcessorBlt_1080p(benchmark::State& state) { ProcessorBlt(state, kWidth, kHeight); }
void BM_VideoProcessorBlt_1080p_to_720p(benchmark::State& state) {
  ProcessorBlt(state, 1280, 720);
}

void BM_LibyuvARGBToNV12_1080p(benchmark::State& state) {
  // The Y plane is 2,073,600 bytes; the interleaved UV plane is half that (540 rows of 1920
  // bytes). Both use stride kWidth and are reused every iteration.
  std::vector<uint8_t> y(size_t{kWidth} * kHeight);
  std::vector<uint8_t> uv(size_t{kWidth} * kHeight / 2);
  int frame = 0;
  for (auto _ : state) {
    libyuv::ARGBToNV12(Frames()[static_cast<size_t>(frame)].data(), kWidth * 4, y.data(),
                       kWidth, uv.data(), kWidth, kWidth, kHeight);
    // DoNotOptimize keeps the conversion from being treated as unused work.
    benchmark::DoNotOptimize(y.data());
    frame = (frame + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VideoProcessorBlt_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvARGBToNV12_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VideoProcessorBlt_1080p_to_720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, and the time per frame of each run kept for the ratio
// (the median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The console output is printed first, then the times are recorded. Errored runs are skipped, so
  // a failed benchmark leaves no entry and Time returns zeros for it.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Plain runs and aggregates of one benchmark share this key. With repetitions, last_ is
      // overwritten each time and keeps the final repetition.
      const std::string name = run.run_name.function_name;
      // In the benchmark's unit (ms).
      const Times times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = times;
      } else {
        last_[name] = times;
      }
    }
  }

  struct Times {
    double real_ms = 0;
    double cpu_ms = 0;
  };

  // Prefers the median, falls back to the last plain run, and otherwise returns zeros, which main
  // treats as absent.
  Times Time(const std::string& name) const {
    auto found = median_.find(name);
    if (found != median_.end()) return found->second;
    auto last = last_.find(name);
    return last == last_.end() ? Times{} : last->second;
  }

 private:
  std::map<std::string, Times> median_;
  std::map<std::string, Times> last_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Building the frames here keeps their construction out of the first benchmark's timing.
  Frames();  // made before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the registered function names exactly; otherwise the times are zero and
  // no summary is printed.
  const RatioReporter::Times blt = reporter.Time("BM_VideoProcessorBlt_1080p");
  const RatioReporter::Times yuv = reporter.Time("BM_LibyuvARGBToNV12_1080p");
  // This guard keeps every divisor non-zero. blt.cpu_ms only appears as a numerator.
  if (blt.real_ms > 0 && yuv.real_ms > 0 && yuv.cpu_ms > 0) {
    // On a loaded machine the wall-clock times wander; the CPU times less so.
    std::printf("\n1920x1080 BGRA -> NV12 per frame (target ratio <= 1.5):\n"
                "  wall clock: VideoProcessorBlt %.3f ms, libyuv ARGBToNV12 %.3f ms, ratio %.2f\n"
                "  CPU:        VideoProcessorBlt %.3f ms, libyuv ARGBToNV12 %.3f ms, ratio %.2f\n",
                blt.real_ms, yuv.real_ms, blt.real_ms / yuv.real_ms, blt.cpu_ms, yuv.cpu_ms,
                blt.cpu_ms / yuv.cpu_ms);
  }
  // Shutdown comes after the reporter's results have been read, and the exit code stays 0 even
  // when a benchmark was skipped with an error.
  benchmark::Shutdown();
  return 0;
}
