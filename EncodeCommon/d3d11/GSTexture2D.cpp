/*
 * Implements GSTexture2D: opening and creating its one texture, and a single read mapping. Map
 * stores the mapping's context, result and pointer, and Unmap checks them, so Unmap releases only
 * a mapping that Map actually made.
 */
#include "EncodeCommon/d3d11/GSTexture2D.h"

namespace EncodeCommon {
namespace {

constexpr UINT kNv12BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;  // 0x28

}  // namespace

GSTexture2D::GSTexture2D(ID3D11Device* device) : m_pDevice(device) { (void)m_bFlag; }

bool GSTexture2D::OpenSharedHandle(uint32_t handle) {
  // An object holds at most one opened texture; a second open is refused and the first is kept.
  if (handle == 0 || m_pTexture || !m_pDevice) return false;
  ComPtr<ID3D11Resource> resource;
  if (FAILED(m_pDevice->OpenSharedResource(handle, IID_ID3D11Resource, resource.PutVoid())) ||
      !resource) {
    return false;
  }
  // The opened resource is held only until QueryInterface gives the Texture2D interface its own
  // reference.
  return SUCCEEDED(resource->QueryInterface(IID_ID3D11Texture2D, m_pTexture.PutVoid())) &&
         m_pTexture;
}

bool GSTexture2D::CreateSharedNV12(ID3D11Texture2D* template_texture, UINT width, UINT height) {
  if (!template_texture || !m_pDevice) return false;
  D3D11_TEXTURE2D_DESC desc{};
  template_texture->GetDesc(&desc);
  // Both must be non-zero to replace the size; 1920 by 0 keeps the template's size.
  if (width != 0 && height != 0) {
    desc.Width = width;
    desc.Height = height;
  }
  desc.Format = DXGI_FORMAT_NV12;
  desc.BindFlags = kNv12BindFlags;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  if (FAILED(m_pDevice->CreateTexture2D(&desc, nullptr, m_pTexture.Put())) || !m_pTexture) {
    return false;
  }
  ComPtr<IDXGIResource> resource;
  if (FAILED(m_pTexture->QueryInterface(IID_IDXGIResource, resource.PutVoid())) || !resource) {
    return false;
  }
  HANDLE handle = 0;
  if (SUCCEEDED(resource->GetSharedHandle(&handle))) m_hShareHandle = handle;
  return true;
}

bool GSTexture2D::Create(const D3D11_TEXTURE2D_DESC& desc) {
  if (!m_pDevice) return false;
  return SUCCEEDED(m_pDevice->CreateTexture2D(&desc, nullptr, m_pTexture.Put())) && m_pTexture;
}

HRESULT GSTexture2D::Map(ID3D11DeviceContext* context) {
  // A mapping still held is given back first: mapping a mapped texture fails
  // and would leave it mapped for good.
  Unmap();
  m_pMapContext = context;
  // Only subresource 0 is ever mapped, so Unmap reuses the stored index.
  m_uMapSubresource = 0;
  m_mapped = D3D11_MAPPED_SUBRESOURCE{};
  if (!context || !m_pTexture) {
    m_hrMap = E_INVALIDARG;
    return m_hrMap;
  }
  m_hrMap = context->Map(m_pTexture.Get(), m_uMapSubresource, D3D11_MAP_READ, 0, &m_mapped);
  return m_hrMap;
}

void GSTexture2D::Unmap() {
  // Covers a failed Map, a Map with no texture or no context, and a second Unmap, which finds the
  // pointer already cleared.
  if (FAILED(m_hrMap) || !m_mapped.pData || !m_pMapContext) return;
  m_pMapContext->Unmap(m_pTexture.Get(), m_uMapSubresource);
  m_pMapContext = nullptr;
  m_mapped.pData = nullptr;
}

}  // namespace EncodeCommon
