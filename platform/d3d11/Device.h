// Devices, their immediate contexts and textures. Internal to
// libcastvault_d3d11.so.
//
// Threads: the device's methods are thread-safe; an immediate context is
// used by one thread at a time, as in Direct3D. A texture's pixels are
// guarded by its surface's mutex while the layer copies or converts them;
// pixels reached through Map are the caller's to order.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/d3d11/AdapterRegistry.h"
#include "platform/d3d11/ComObject.h"
#include "platform/d3d11/Formats.h"

namespace d3d11sw {

// The pixels of a texture. Several texture objects (one per device that
// opened a shared handle) may hold the same surface.
struct Surface {
  D3D11_TEXTURE2D_DESC desc{};
  const FormatInfo* format = nullptr;
  Layout layout;
  std::vector<uint8_t> bytes;  // layout.bytes
  HANDLE shared_handle = 0;    // set once, before the surface is published

  std::mutex mutex;
  bool mapped = false;  // guarded by mutex

  uint8_t* Row(UINT row) { return bytes.data() + static_cast<size_t>(row) * layout.row_pitch; }
  ~Surface();
};

class Device;

// The immediate context lives inside its device and counts on the device's
// reference count, so that holding either keeps both.
class Context final : public ID3D11DeviceContext {
 public:
  explicit Context(Device& device) : device_(device) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context() = default;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  UINT AddRef() override;
  UINT Release() override;
  void GetDevice(ID3D11Device** device) override;
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  void Flush() override {}

 private:
  Device& device_;
};

class Device final : public ComObject<ID3D11Device, IDXGIDevice> {
 public:
  explicit Device(Adapter* adapter);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  HRESULT GetAdapter(IDXGIAdapter** adapter) override;
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                          const D3D11_SUBRESOURCE_DATA* initial_data,
                          ID3D11Texture2D** texture) override;
  void GetImmediateContext(ID3D11DeviceContext** context) override;
  HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) override;

  const SimulatedAdapter& adapter_info() const { return adapter_->info(); }

 private:
  ComPtr<Adapter> adapter_;
  Context context_;
};

class Texture final : public ComObject<ID3D11Texture2D, IDXGIResource> {
 public:
  Texture(Device* device, std::shared_ptr<Surface> surface);
  ~Texture() override;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;
  HRESULT GetSharedHandle(HANDLE* handle) override;

  Device* device() const { return device_; }
  Surface& surface() const { return *surface_; }

 private:
  Device* const device_;  // counted
  const std::shared_ptr<Surface> surface_;
};

// The texture behind `resource` when it is one of this layer's textures and
// belongs to `device`, else null.
Texture* TextureOf(ID3D11Resource* resource, const Device* device);

}  // namespace d3d11sw
