// GSTexture2D: the owner of one ID3D11Texture2D of a given device. It opens
// a texture from a shared handle, creates a shareable NV12 texture (or any
// texture the caller describes), and holds the state of one read mapping.
//
// Made through std::make_shared with the device; used by one thread at a
// time (the encoder's). The device and the map context are not counted: the
// owner keeps them alive for the object's life. Destroying the object
// releases the texture.
#pragma once

#include <cstdint>

#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {

using d3d11sw::ComPtr;

class GSTexture2D {
 public:
  explicit GSTexture2D(ID3D11Device* device);
  GSTexture2D(const GSTexture2D&) = delete;
  GSTexture2D& operator=(const GSTexture2D&) = delete;

  // Opens `handle` as a texture of the object's device. False for a zero
  // handle, a handle that does not open, and on an object that already holds
  // a texture (which it keeps).
  bool OpenSharedHandle(uint32_t handle);
  // A shareable NV12 texture with the template's size, mip levels, array
  // size, sample description, usage and CPU access, bind flags shader
  // resource and render target, misc flags shared; its share handle is
  // stored. False when the texture cannot be made or is not a DXGI resource.
  // A width and height other than 0 replace the template's size.
  bool CreateSharedNV12(ID3D11Texture2D* template_texture, UINT width = 0, UINT height = 0);
  // A texture of the given description without initial data (the staging
  // and target textures of an encoder). Replaces any texture held.
  bool Create(const D3D11_TEXTURE2D_DESC& desc);

  // Maps subresource 0 for reading with `context`; stores the context, the
  // result and what the mapping returned. Returns the result. A mapping
  // still held is unmapped first.
  HRESULT Map(ID3D11DeviceContext* context);
  // Unmaps only after a successful Map that returned a pointer; clears the
  // map context and the pointer. Otherwise nothing.
  void Unmap();

  ID3D11Texture2D* texture() const { return m_pTexture.Get(); }
  uint32_t share_handle() const { return m_hShareHandle; }
  HRESULT map_result() const { return m_hrMap; }
  ID3D11DeviceContext* map_context() const { return m_pMapContext; }
  // pData is null when not mapped.
  const D3D11_MAPPED_SUBRESOURCE& mapped() const { return m_mapped; }

 private:
  ID3D11Device* const m_pDevice;                // not counted
  ID3D11DeviceContext* m_pMapContext = nullptr;  // not counted; null when not mapped
  ComPtr<ID3D11Texture2D> m_pTexture;
  uint32_t m_hShareHandle = 0;
  bool m_bFlag = false;  // unused here; kept for the layout the encoders share
  UINT m_uMapSubresource = 0;
  HRESULT m_hrMap = S_OK;
  D3D11_MAPPED_SUBRESOURCE m_mapped{};
};

}  // namespace EncodeCommon
