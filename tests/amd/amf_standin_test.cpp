// The stand-in AMF runtime on its own, driven as a client would: what it
// checks, the busy and pending answers of its queue, outputs in submission
// order, and surfaces released on its own thread.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "EncodeCommon/amd/amf/Amf.h"
#include "EncodeCommon/amd/amf/VideoEncoderAVC.h"
#include "amd/AmdTestSupport.h"

namespace {

using namespace amf;
using amdtest::ScopedEnv;

class Observer final : public AMFSurfaceObserver {
 public:
  void OnSurfaceDataRelease(AMFSurface* /*surface*/) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++released_;
    threads_.insert(std::this_thread::get_id());
  }
  size_t released() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return released_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  size_t released_ = 0;  // surfaces are freed and their addresses reused: calls are counted
  std::set<std::thread::id> threads_;
};

class AmfStandIn : public amdtest::AmdMachine {
 protected:
  void SetUp() override {
    amdtest::AmdMachine::SetUp();
    auto init = reinterpret_cast<AMFInit_Fn>(dlsym(RTLD_DEFAULT, AMF_INIT_FUNCTION_NAME));
    ASSERT_NE(init, nullptr);
    ASSERT_EQ(init(AMF_FULL_VERSION, &factory_), AMF_OK);
    ASSERT_EQ(factory_->CreateContext(context_.Put()), AMF_OK);
    ASSERT_EQ(context_->InitDX11(gpu_.device.Get(), AMF_DX11_1), AMF_OK);
    ASSERT_EQ(factory_->CreateComponent(context_.GetPtr(), AMFVideoEncoderVCE_AVC, encoder_.Put()),
              AMF_OK);
  }
  void TearDown() override {
    if (encoder_) encoder_->Terminate();
    encoder_.Release();
    if (context_) context_->Terminate();
    context_.Release();
    amdtest::AmdMachine::TearDown();
  }
  // A surface over a YUV420P host picture of `frame` (the buffer lives in
  // pictures_ until the test ends).
  AMFSurfacePtr HostSurface(int width, int height, int64_t pts) {
    pictures_.emplace_back(static_cast<size_t>(width) * height * 3 / 2,
                           static_cast<uint8_t>(pts * 7));
    AMFSurfacePtr surface;
    EXPECT_EQ(context_->CreateSurfaceFromHostNative(AMF_SURFACE_YUV420P, width, height, width, 0,
                                                    pictures_.back().data(), surface.Put(),
                                                    &observer_),
              AMF_OK);
    if (surface) {
      EXPECT_EQ(surface->SetProperty(AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP, AMFVariant(pts)),
                AMF_OK);
    }
    return surface;
  }

  AMFFactory* factory_ = nullptr;
  AMFContextPtr context_;
  AMFComponentPtr encoder_;
  Observer observer_;
  std::vector<std::vector<uint8_t>> pictures_;
};

TEST_F(AmfStandIn, ChecksPropertyNamesAndKinds) {
  EXPECT_EQ(encoder_->SetProperty(L"NoSuchProperty", AMFVariant(int64_t{1})), AMF_NOT_FOUND);
  EXPECT_EQ(encoder_->SetProperty(AMF_VIDEO_ENCODER_TARGET_BITRATE, AMFVariant(true)),
            AMF_INVALID_DATA_TYPE);
  EXPECT_EQ(encoder_->SetProperty(AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariant(int64_t{1920})),
            AMF_INVALID_DATA_TYPE);
  EXPECT_EQ(encoder_->SetProperty(AMF_VIDEO_ENCODER_TARGET_BITRATE, AMFVariant(int64_t{500000})),
            AMF_OK);
  AMFVariant read;
  EXPECT_EQ(encoder_->GetProperty(AMF_VIDEO_ENCODER_TARGET_BITRATE, read.Put()), AMF_OK);
  EXPECT_EQ(read.type, AMF_VARIANT_INT64);
  EXPECT_EQ(read.int64Value, 500000);
  // Not before Init; and a surface of the wrong size is refused.
  AMFSurfacePtr early = HostSurface(64, 48, 0);
  EXPECT_EQ(encoder_->SubmitInput(early.GetPtr()), AMF_NOT_INITIALIZED);
  ASSERT_EQ(encoder_->SetProperty(AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariant(AMFSize{64, 48})), AMF_OK);
  EXPECT_EQ(encoder_->Init(AMF_SURFACE_YUV420P, 64, 64), AMF_INVALID_ARG);
  ASSERT_EQ(encoder_->Init(AMF_SURFACE_YUV420P, 64, 48), AMF_OK);
  AMFSurfacePtr wrong = HostSurface(32, 32, 0);
  EXPECT_EQ(encoder_->SubmitInput(wrong.GetPtr()), AMF_INVALID_ARG);
  AMFVariant extra;
  ASSERT_EQ(encoder_->GetProperty(AMF_VIDEO_ENCODER_EXTRADATA, extra.Put()), AMF_OK);
  EXPECT_EQ(extra.type, AMF_VARIANT_INTERFACE);
  AMFBufferPtr headers = AMFBufferPtr::Query(extra.pInterface, AMFInterfaceId::kBuffer);
  ASSERT_TRUE(headers);
  EXPECT_GT(headers->GetSize(), 8u);
  // A texture of another device is not the context's.
  d3d11test::DeviceAndContext other = d3d11test::MakeDevice(0);
  auto texture = amdtest::MakeBgraTexture(other.device.Get(), 64, 48, {});
  AMFSurfacePtr foreign;
  EXPECT_EQ(context_->CreateSurfaceFromDX11Native(texture.Get(), foreign.Put(), nullptr),
            AMF_INVALID_ARG);
}

TEST_F(AmfStandIn, QueueAnswersFullAndOutputsComeInOrderFromItsThread) {
  ScopedEnv depth("CASTVAULT_AMF_QUEUE_DEPTH", "1");
  constexpr int kW = 640, kH = 360, kFrames = 12;
  ASSERT_EQ(encoder_->SetProperty(AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariant(AMFSize{kW, kH})), AMF_OK);
  ASSERT_EQ(encoder_->Init(AMF_SURFACE_YUV420P, kW, kH), AMF_OK);
  AMFDataPtr nothing;
  EXPECT_EQ(encoder_->QueryOutput(nothing.Put()), AMF_REPEAT);
  EXPECT_FALSE(nothing);

  int full = 0;
  std::vector<int64_t> pts;
  std::vector<int64_t> types;
  auto drain = [&] {
    for (;;) {
      AMFDataPtr out;
      const AMF_RESULT r = encoder_->QueryOutput(out.Put());
      ASSERT_TRUE(r == AMF_OK || r == AMF_REPEAT) << r;
      if (!out) return;
      AMFVariant v;
      ASSERT_EQ(out->GetProperty(AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP, v.Put()), AMF_OK);
      pts.push_back(v.int64Value);
      ASSERT_EQ(out->GetProperty(AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE, v.Put()), AMF_OK);
      types.push_back(v.int64Value);
    }
  };
  for (int i = 0; i < kFrames; ++i) {
    AMFSurfacePtr surface = HostSurface(kW, kH, 1000 + i * 33);
    for (;;) {
      const AMF_RESULT r = encoder_->SubmitInput(surface.GetPtr());
      if (r == AMF_OK) break;
      ASSERT_EQ(r, AMF_INPUT_FULL);
      ++full;
      drain();
      std::this_thread::yield();
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (static_cast<int>(pts.size()) < kFrames && std::chrono::steady_clock::now() < end) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(full, 0) << "a queue of one takes a new picture only once the last one is taken";
  ASSERT_EQ(pts.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(pts[static_cast<size_t>(i)], 1000 + i * 33);
  EXPECT_EQ(types[0], AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR);
  EXPECT_EQ(types[1], AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P);
  EXPECT_EQ(observer_.released(), static_cast<size_t>(kFrames));
  const std::set<std::thread::id> threads = observer_.threads();
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(encoder_->Drain(), AMF_OK);
  AMFDataPtr after;
  for (int i = 0; i < 1000; ++i) {
    if (encoder_->QueryOutput(after.Put()) == AMF_EOF) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(encoder_->QueryOutput(after.Put()), AMF_EOF);
}

}  // namespace

namespace {

// A surface still alive when the runtime goes (its release would call into a
// module that is gone) is reported as the runtime is unloaded; a module that
// stays loaded goes at the process's end, which this test plays in a child.
// The report, made after every test, fails the child at its exit.
TEST_F(AmfStandIn, RuntimeGoingWhileASurfaceLivesIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> picture(64 * 48 * 3 / 2, 128);
  AMFSurfacePtr kept;
  ASSERT_EQ(context_->CreateSurfaceFromHostNative(AMF_SURFACE_YUV420P, 64, 48, 64, 0,
                                                  picture.data(), kept.Put(), nullptr),
            AMF_OK);
#if defined(__SANITIZE_ADDRESS__)
  // The child leaves the surface alive on purpose: the leak checker passes it.
  __lsan_ignore_object(kept.GetPtr());
#endif
  EXPECT_EXIT(
      {
        kept.Detach();  // never released
        std::exit(0);
      },
      testing::ExitedWithCode(1),
      "castvault_d3d11 REPORT: AMF: runtime unloaded while 1 surface\\(s\\) it handed out are "
      "alive.*castvault_d3d11 REPORTS FAILED: 1 report\\(s\\).*\\(at the end\\) AMF: runtime "
      "unloaded");
}

// The runtime reads a surface on its own thread until it releases it: a
// write by the client into a surface it holds (submitted, not released yet)
// is reported, into its texture as the write is recorded, into host memory
// when the surface is released and no longer holds what was submitted; so
// is a surface submitted again while held. Once released, the surface is the
// client's again.
TEST_F(AmfStandIn, WritesIntoSurfacesItHoldsAreReported) {
  // Encoded surfaces are held 300 ms longer: the writes below fall inside.
  ScopedEnv hold("CASTVAULT_AMF_RELEASE_DELAY_MS", "300");
  constexpr int kW = 64, kH = 48;
  ASSERT_EQ(encoder_->SetProperty(AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariant(AMFSize{kW, kH})), AMF_OK);
  ASSERT_EQ(encoder_->Init(AMF_SURFACE_NV12, kW, kH), AMF_OK);
  const std::vector<uint8_t> grey(static_cast<size_t>(kW) * kH * 4, 128);
  auto released = [&](size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (observer_.released() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return observer_.released() >= count;
  };
  size_t submitted = 0;
  {
    SCOPED_TRACE("texture surface");
    amdtest::ComPtr<ID3D11Texture2D> texture = amdtest::MakeBgraTexture(gpu_.device.Get(), kW, kH, grey);
    amdtest::ComPtr<ID3D11Texture2D> drawn = amdtest::MakeBgraTexture(gpu_.device.Get(), kW, kH, grey);
    ASSERT_TRUE(texture && drawn);
    AMFSurfacePtr surface;
    ASSERT_EQ(context_->CreateSurfaceFromDX11Native(texture.Get(), surface.Put(), &observer_),
              AMF_OK);
    ASSERT_EQ(encoder_->SubmitInput(surface.GetPtr()), AMF_OK);
    ++submitted;
    gpu_.context->CopyResource(texture.Get(), drawn.Get());  // held: reported
    gpu_.context->Flush();
    EXPECT_EQ(d3d11sw::TakeReports(), 1u) << "a write into a submitted surface's texture";
    EXPECT_EQ(encoder_->SubmitInput(surface.GetPtr()), AMF_OK);  // still held: reported
    EXPECT_EQ(d3d11sw::TakeReports(), 1u) << "a surface submitted again while held";
    // Its observer is told once, at the first release.
    ASSERT_TRUE(released(submitted));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the second release too
    gpu_.context->CopyResource(texture.Get(), drawn.Get());  // released: the client's
    gpu_.context->Flush();
    EXPECT_EQ(d3d11sw::TakeReports(), 0u) << "a write after the release";
  }
#if !defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the write while held races with the runtime's
  // read by design, and the sanitizer stops the test on that race itself.
  {
    SCOPED_TRACE("host surface");
    std::vector<uint8_t> picture(static_cast<size_t>(kW) * kH * 3 / 2, 100);
    std::vector<uint8_t> other(picture.size(), 100);
    struct Write {
      std::vector<uint8_t>* memory;
      bool while_held;
      uint64_t reports;
    };
    // Written while held, and written only after the release.
    for (const Write w : {Write{&picture, true, 1u}, Write{&other, false, 0u}}) {
      AMFSurfacePtr surface;
      ASSERT_EQ(context_->CreateSurfaceFromHostNative(AMF_SURFACE_NV12, kW, kH, kW, 0,
                                                      w.memory->data(), surface.Put(), &observer_),
                AMF_OK);
      ASSERT_EQ(encoder_->SubmitInput(surface.GetPtr()), AMF_OK);
      ++submitted;
      if (w.while_held) (*w.memory)[10] = 200;
      ASSERT_TRUE(released(submitted));
      if (!w.while_held) (*w.memory)[10] = 200;
      EXPECT_EQ(d3d11sw::TakeReports(), w.reports) << (w.while_held ? "while held" : "after");
    }
  }
#endif
}

}  // namespace
