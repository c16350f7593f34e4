/*
 * Open makes a device of its own on the host's adapter, plus a shared BGRA texture at the
 * encoder's size. It stores these in its members only after every step has succeeded, so a failed
 * Open leaves any earlier state as it was. Upload then converts, scales or passes the picture
 * through into that texture and flushes. The texture and its shared handle are what the encoder is
 * given.
 */
#include "video/MemoryPictureUpload.h"

#include <libyuv/scale_argb.h>

#include "EncodeCommon/d3d11/D3D11Device.h"
#include "platform/colour/BgraToYuv.h"

namespace castvault {

bool MemoryPictureUpload::Open(ID3D11Device* host_device, int width, int height,
                               std::string* error) {
  // `error` must be non-null, because each failure path writes to it.
  if (!host_device || width <= 0 || height <= 0) {
    *error = "no device of the host";
    return false;
  }
  auto made = EncodeCommon::CreateD3D11Device(host_device);
  // first is the context and second the device, as the moves below show.
  if (!made.first || !made.second) {
    *error = "no device of its own on the host's adapter";
    return false;
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  // The shared flag gives the texture a handle that the encoder opens on its own device.
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  d3d11sw::ComPtr<ID3D11Texture2D> texture;
  if (FAILED(made.second->CreateTexture2D(&desc, nullptr, texture.Put())) || !texture) {
    *error = "the texture could not be made";
    return false;
  }
  d3d11sw::ComPtr<IDXGIResource> resource;
  HANDLE handle = 0;
  if (texture->QueryInterface(IID_IDXGIResource, resource.PutVoid()) != S_OK ||
      resource->GetSharedHandle(&handle) != S_OK || handle == 0) {
    *error = "the texture has no shared handle";
    return false;
  }
  // The members are assigned only here, after all checks have passed.
  context_ = std::move(made.first);
  device_ = std::move(made.second);
  texture_ = std::move(texture);
  shared_handle_ = handle;
  width_ = width;
  height_ = height;
  // One BGRA picture at the encoder's size; for example, 1920x1080 takes 8294400 bytes.
  scratch_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  return true;
}

bool MemoryPictureUpload::Upload(const RawBuffer& picture, int32_t type, int width, int height,
                                 std::string* error) {
  if (!texture_) {
    *error = "not open";
    return false;
  }
  const int row_bytes = width_ * 4;
  const uint8_t* bgra = nullptr;
  if (type == RAW_BUFFER_I420) {
    // A smaller I420 picture is written into the top-left of scratch at the encoder's row pitch.
    if (width > width_ || height > height_) {
      *error = "the I420 picture is larger than the encoder";
      return false;
    }
    // BT.709 limited range in, as the library takes I420.
    if (!colour::I420Bt709ToBgra(picture.plane[0], picture.stride[0], picture.plane[1],
                         picture.stride[1], picture.plane[2], picture.stride[2], scratch_.data(),
                         row_bytes, width, height)) {
      *error = "I420 to BGRA failed";
      return false;
    }
    bgra = scratch_.data();
  } else if (width != width_ || height != height_) {
    if (libyuv::ARGBScale(picture.plane[0], width * 4, width, height, scratch_.data(), row_bytes,
                          width_, height_, libyuv::kFilterBilinear) != 0) {
      *error = "scaling failed";
      return false;
    }
    bgra = scratch_.data();
  } else {
    // BGRA of the same size is passed straight from the caller's buffer, because UpdateSubresource
    // takes the bytes during the call.
    bgra = picture.plane[0];
  }
  // The pitch is the encoder's row size, which fits each of the three sources chosen above.
  context_->UpdateSubresource(texture_.Get(), 0, nullptr, bgra, static_cast<UINT>(row_bytes), 0);
  // Submitted before the encoder reads it, as a host does with its own.
  context_->Flush();
  return true;
}

}  // namespace castvault
