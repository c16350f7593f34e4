// Devices, their immediate contexts and textures. Internal to
// libcastvault_d3d11.so.
//
// Threads: the device's methods are thread-safe; an immediate context is
// used by one thread at a time, as in Direct3D. A texture's pixels are
// guarded by its surface's mutex while the layer copies or converts them;
// pixels reached through Map are the caller's to order.
#pragma once

#include <atomic>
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
// reference count, so that holding either keeps both. It is also the
// device's video context (ID3D11VideoContext, offered when the adapter has a
// video processor).
class Context final : public ID3D11DeviceContext, public ID3D11VideoContext {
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
  void CopySubresourceRegion(ID3D11Resource* destination, UINT destination_subresource, UINT x,
                             UINT y, UINT z, ID3D11Resource* source, UINT source_subresource,
                             const D3D11_BOX* box) override;
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  void Flush() override {}
  void Begin(ID3D11Asynchronous* async) override;
  void End(ID3D11Asynchronous* async) override;
  HRESULT GetData(ID3D11Asynchronous* async, void* data, UINT data_size, UINT flags) override;

  // Video context (Video.cpp).
  void VideoProcessorSetOutputColorSpace(
      ID3D11VideoProcessor* processor,
      const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override;
  void VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* processor,
                                         D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override;
  HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                            UINT output_frame, UINT stream_count,
                            const D3D11_VIDEO_PROCESSOR_STREAM* streams) override;

 private:
  Device& device_;
};

class Device final
    : public ComObject<ID3D11Device, IDXGIDevice, ID3D11VideoDevice, ID3D10Multithread> {
 public:
  explicit Device(Adapter* adapter);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  HRESULT GetAdapter(IDXGIAdapter** adapter) override;
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                          const D3D11_SUBRESOURCE_DATA* initial_data,
                          ID3D11Texture2D** texture) override;
  HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) override;
  void GetImmediateContext(ID3D11DeviceContext** context) override;
  HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) override;

  // ID3D10Multithread.
  void Enter() override { lock_.lock(); }
  void Leave() override { lock_.unlock(); }
  BOOL SetMultithreadProtected(BOOL protect) override { return protected_.exchange(protect); }
  BOOL GetMultithreadProtected() override { return protected_.load(); }

  // Video device (Video.cpp).
  HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                         ID3D11VideoProcessorEnumerator** enumerator) override;
  HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator,
                               UINT rate_conversion_index,
                               ID3D11VideoProcessor** processor) override;
  HRESULT CreateVideoProcessorInputView(ID3D11Resource* resource,
                                        ID3D11VideoProcessorEnumerator* enumerator,
                                        const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                        ID3D11VideoProcessorInputView** view) override;
  HRESULT CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                         ID3D11VideoProcessorEnumerator* enumerator,
                                         const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                         ID3D11VideoProcessorOutputView** view) override;

  const SimulatedAdapter& adapter_info() const { return adapter_->info(); }
  bool has_video() const { return adapter_->info().has_video_device; }

 private:
  ComPtr<Adapter> adapter_;
  Context context_;
  std::recursive_mutex lock_;  // ID3D10Multithread::Enter/Leave
  std::atomic<BOOL> protected_{0};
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

// Base of the objects that belong to one device and keep it alive.
template <typename... Interfaces>
class DeviceChild : public ComObject<Interfaces...> {
 public:
  explicit DeviceChild(Device* device) : device_(device) { device_->AddRef(); }
  ~DeviceChild() override { device_->Release(); }

  void GetDevice(ID3D11Device** device) override {
    if (!device) return;
    device_->AddRef();
    *device = device_;
  }
  Device* device() const { return device_; }

 private:
  Device* const device_;  // counted
};

// The texture behind `resource` when it is one of this layer's textures and
// belongs to `device`, else null.
Texture* TextureOf(ID3D11Resource* resource, const Device* device);

}  // namespace d3d11sw
