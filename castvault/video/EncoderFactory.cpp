/*
 * Maps encoder kinds to encoder objects. CreateVideoEncoder copies the kind's installed factory
 * out of a process-wide table under a mutex and calls it outside the lock; when the slot is empty
 * it builds the built-in class of that kind instead. A null result from either is replaced by an
 * encoder that cannot open. SetVideoEncoderFactory swaps a slot under the same mutex and returns
 * the previous factory, so a test can put it back. FirstEncoderOfMode and EncoderModeOfVendor turn
 * configuration modes and PCI vendor ids into the kind the chain tries first.
 */
#include "video/EncoderFactory.h"

#include <mutex>
#include <utility>

#include "NvEncoder/CNvEncoder.h"
#include "video/AMDHWEncoder.h"
#include "video/IntelQSVEncoder.h"
#include "video/NvEncoderD3D11Wrapper.h"
#include "video/X264Encoder.h"

namespace castvault {
namespace {

// Stands in for a hardware encoder whose adapter is not available on this
// platform: every open fails, so the chain falls back exactly as it does when
// the hardware refuses.
class UnavailableEncoder final : public VideoEncoder {
 public:
  // -1 reports failure, so the chain moves on to its next kind.
  int GenerateHeaders() override { return -1; }
  // Each out-pointer is checked before it is written, so callers may pass null for what they do
  // not want; the headers come back empty.
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override {
    if (sps) *sps = nullptr;
    if (sps_size) *sps_size = 0;
    if (pps) *pps = nullptr;
    if (pps_size) *pps_size = 0;
  }
  // Reports no packet: a null payload, and zero for the size, the times and the key flag.
  void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                       int* size) override {
    if (payload) *payload = nullptr;
    if (dts) *dts = 0;
    if (pts) *pts = 0;
    if (keyframe) *keyframe = 0;
    if (size) *size = 0;
  }
  void Destory() override {}
};

// One slot per kind only while kSoftware stays the last enumerator: it is 4, so there are 5 slots.
constexpr int kKindCount = static_cast<int>(EncoderKind::kSoftware) + 1;

std::mutex g_factoriesMutex;
// An empty slot means the built-in factory of that kind.
VideoEncoderFactory g_factories[kKindCount];  // guarded by g_factoriesMutex

VideoEncoderPtr CreateBuiltInEncoder(EncoderKind kind, EncodeCommon::LogFunction log,
                                     void* log_user) {
  // Every enumerator has a case, so the line after the switch is reached only for a value outside
  // the enum.
  switch (kind) {
    case EncoderKind::kSoftware:
      return VideoEncoderPtr(new X264Encoder(log, log_user));
    case EncoderKind::kNvidiaD3D11:
      return VideoEncoderPtr(new NvEncoderD3D11Wrapper(log, log_user));
    case EncoderKind::kIntelQsv:
      return VideoEncoderPtr(new IntelQSVEncoder(log, log_user));
    case EncoderKind::kAmdAmf:
      return VideoEncoderPtr(new AMDHWEncoder(log, log_user));
    case EncoderKind::kNvidiaCuda:
      return VideoEncoderPtr(new CNvEncoder(log, log_user));
  }
  return VideoEncoderPtr(new UnavailableEncoder());
}

}  // namespace

// Mode 2 gives kNvidiaD3D11, 4 gives kIntelQsv and 6 gives kAmdAmf; 0 and any other value, such as
// 3, give kSoftware.
EncoderKind FirstEncoderOfMode(int32_t mode) {
  switch (mode) {
    case kModeNvidia:
      return EncoderKind::kNvidiaD3D11;
    case kModeIntel:
      return EncoderKind::kIntelQsv;
    case kModeAmd:
      return EncoderKind::kAmdAmf;
    default:
      return EncoderKind::kSoftware;
  }
}

int32_t EncoderModeOfVendor(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return kModeNvidia;
    case 0x1002:
      return kModeAmd;
    case 0x8086:
      return kModeIntel;
    default:
      return kModeSoftware;
  }
}

VideoEncoderPtr CreateVideoEncoder(EncoderKind kind, EncodeCommon::LogFunction log,
                                   void* log_user) {
  VideoEncoderFactory factory;
  {
    std::lock_guard<std::mutex> guard(g_factoriesMutex);
    // The factory is copied so that it runs after the lock is released; a factory that calls back
    // into this table would otherwise block on the non-recursive mutex it already holds.
    factory = g_factories[static_cast<int>(kind)];
  }
  VideoEncoderPtr encoder = factory ? factory(log, log_user) : CreateBuiltInEncoder(kind, log, log_user);
  // This keeps the never-null result even when an installed factory returns nothing.
  if (!encoder) encoder.reset(new UnavailableEncoder());
  return encoder;
}

VideoEncoderFactory SetVideoEncoderFactory(EncoderKind kind, VideoEncoderFactory factory) {
  std::lock_guard<std::mutex> guard(g_factoriesMutex);
  // Stores the new factory and returns the old one; passing an empty factory restores the built-in
  // path.
  return std::exchange(g_factories[static_cast<int>(kind)], std::move(factory));
}

}  // namespace castvault
