// castvault::MemoryPictureUpload: a host's picture in memory (BGRA, or I420
// in BT.709 limited range) made into a shared BGRA texture at the encoder's
// size, for an encoder opened on Direct3D 11 (NVENC, Quick Sync, AMF), which
// takes textures only.
//
// The texture lives on a device of the upload's own, made on the adapter of
// the host's device (a shared handle opens only there), so the host's
// immediate context is never used. Each Upload writes the picture
// (UpdateSubresource: the bytes are taken in the call, the copy runs on the
// device's GPU timeline) and flushes, and then hands out the texture and its
// shared handle as a host hands its own: the encoder reads it by its handle
// on its own device, ordered after the flushed write; the next Upload's write
// is ordered after the reads the encoder flushed before its call returned.
// BGRA of another size is scaled (bilinear) to the encoder's size; I420 is
// converted to BGRA (BT.709, limited range in, full range out, as the video
// processor takes it back) into the top-left corner of a black picture.
//
// Threads: made and used by one thread at a time (the encode thread's
// callers, under RecordManager's main lock); its immediate context is used
// by no other thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "castvault/FramePacket.h"
#include "platform/d3d11/D3D11.h"

namespace castvault {

class MemoryPictureUpload {
 public:
  MemoryPictureUpload() = default;
  MemoryPictureUpload(const MemoryPictureUpload&) = delete;
  MemoryPictureUpload& operator=(const MemoryPictureUpload&) = delete;

  // Makes the device and the width x height texture on the adapter of
  // `host_device`. False (with *error saying why) when either cannot be
  // made.
  bool Open(ID3D11Device* host_device, int width, int height, std::string* error);
  bool is_open() const { return texture_.Get() != nullptr; }

  // Writes the picture (`type` RAW_BUFFER_BGRA, rows of width * 4 bytes, or
  // RAW_BUFFER_I420 with its strides, not larger than the encoder) into the
  // texture and flushes. False (with *error) when it cannot be converted.
  bool Upload(const RawBuffer& picture, int32_t type, int width, int height, std::string* error);

  ID3D11Texture2D* texture() const { return texture_.Get(); }
  uint32_t shared_handle() const { return shared_handle_; }

 private:
  d3d11sw::ComPtr<ID3D11Device> device_;
  d3d11sw::ComPtr<ID3D11DeviceContext> context_;
  d3d11sw::ComPtr<ID3D11Texture2D> texture_;
  uint32_t shared_handle_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> scratch_;  // BGRA at the encoder's size
};

}  // namespace castvault
