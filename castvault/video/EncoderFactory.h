// Creation of the encoders that the selection chain of
// castvault::VideoEncodeThread tries, one factory per encoder kind.
//
// The chain asks for an encoder by kind and never by class, so a hardware
// adapter plugs in by becoming the built-in factory of its kind (in
// EncoderFactory.cpp) without any change to the chain. Until an adapter
// exists, its kind yields an encoder that cannot open (every Init* fails),
// which sends the chain down the same fallback it takes when a real adapter
// fails on the machine.
//
// SetVideoEncoderFactory replaces the factory of a kind for the whole
// process (for example a stand-in runtime or a test's fake); an empty factory
// restores the built-in one. Both functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "castvault/ILog.h"
#include "media/VideoEncoder.h"

namespace castvault {

// Releases an encoder as its owner must: Destory, then delete.
struct VideoEncoderDeleter {
  void operator()(VideoEncoder* encoder) const {
    if (!encoder) return;
    encoder->Destory();
    delete encoder;
  }
};
using VideoEncoderPtr = std::unique_ptr<VideoEncoder, VideoEncoderDeleter>;

enum class EncoderKind {
  kNvidiaD3D11,  // NVENC on the host's D3D11 device (mode 2)
  kNvidiaCuda,   // CUDA-based NVENC for memory input (mode 2's fallback)
  kIntelQsv,     // Quick Sync (mode 4)
  kAmdAmf,       // AMF (mode 6)
  kSoftware,     // x264 (mode 0 and the last fallback of every mode)
};

// The "encmode" values of the configuration (and of the GPU's vendor when
// it is not set): which encoder a stream tries first. Any other value means
// the software encoder.
enum EncoderMode : int32_t {
  kModeSoftware = 0,
  kModeNvidia = 2,
  kModeIntel = 4,
  kModeAmd = 6,
};

// The encoder a mode tries first; the chain's fallbacks go on from there.
EncoderKind FirstEncoderOfMode(int32_t mode);
// The mode of a GPU by its PCI vendor: NVIDIA 0x10DE, AMD 0x1002, Intel
// 0x8086; the software encoder for any other.
int32_t EncoderModeOfVendor(uint32_t vendor_id);

// Hardware encoders log through `log` with `log_user` (RecordManager::MaskLog
// and the RecordManager); the software encoder ignores both.
using VideoEncoderFactory =
    std::function<VideoEncoderPtr(EncodeCommon::LogFunction log, void* log_user)>;

// Never null: a factory that returns nothing is replaced by an encoder that
// cannot open.
VideoEncoderPtr CreateVideoEncoder(EncoderKind kind, EncodeCommon::LogFunction log,
                                   void* log_user);

// Returns the factory that was installed for `kind` (empty for the built-in).
VideoEncoderFactory SetVideoEncoderFactory(EncoderKind kind, VideoEncoderFactory factory);

}  // namespace castvault
