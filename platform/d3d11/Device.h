// Devices, their contexts and textures. Internal to libcastvault_d3d11.so.
//
// Threads: the device's methods are thread-safe; a context is used by one
// thread at a time, as in Direct3D (a second thread inside is reported, or
// waits for the device's lock when the device is multithread-protected).
// Recorded work runs on the device's timeline (Gpu.h); a texture's pixels
// and its GPU use counts are guarded by its surface's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/d3d11/AdapterRegistry.h"
#include "platform/d3d11/ComObject.h"
#include "platform/d3d11/Formats.h"
#include "platform/d3d11/Gpu.h"

namespace d3d11sw {

// The state of a keyed mutex, shared by every texture over one surface.
struct KeyedMutex {
  std::mutex mutex;
  std::condition_variable released;
  uint64_t owner = 0;  // serial of the device holding it, 0 when released
  UINT64 key = 0;      // the key it was last released with
  // The releasing device's timeline and the fence of what it had submitted.
  std::weak_ptr<Timeline> release_timeline;
  uint64_t release_fence = 0;
};

// The pixels of a texture. Several texture objects (one per device that
// opened a shared handle) may hold the same surface.
struct Surface {
  D3D11_TEXTURE2D_DESC desc{};
  const FormatInfo* format = nullptr;
  Layout layout;
  std::vector<uint8_t> bytes;  // layout.bytes
  HANDLE shared_handle = 0;    // set once, before the surface is published
  LUID adapter_luid{0, 0};     // the adapter of the creating device
  std::unique_ptr<KeyedMutex> keyed;  // with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX

  std::mutex mutex;
  std::condition_variable idle;  // notified when GPU use counts fall
  bool mapped = false;           // guarded by mutex
  int gpu_reads = 0;             // submitted work reading it; guarded by mutex
  int gpu_writes = 0;            // submitted work writing it; guarded by mutex
  std::string driver_mapped;     // the runtime that mapped it, or empty; guarded by mutex
  // Shared surfaces: the timeline that was last given work writing it, and
  // that work's fence. Work of another device on the surface, submitted
  // later, runs after it (as the kernel orders work on a shared allocation);
  // work never submitted is not waited for. Guarded by mutex.
  std::weak_ptr<Timeline> last_writer;
  uint64_t last_write_fence = 0;
  // And the reads submitted since that write (one per timeline): a later
  // write of another device runs after them.
  std::vector<std::pair<std::weak_ptr<Timeline>, uint64_t>> last_readers;

  uint8_t* Row(UINT row) { return bytes.data() + static_cast<size_t>(row) * layout.row_pitch; }
  ~Surface();
};

class Device;

// Work recorded on a context: what it reads and writes, and what it does on
// the GPU.
struct Command {
  std::vector<std::shared_ptr<Surface>> reads;
  std::vector<std::shared_ptr<Surface>> writes;
  std::function<void()> run;
};

// A device context. The immediate context lives inside its device and counts
// on the device's reference count, so that holding either keeps both; a
// driver context (CreateDriverContext) is an object of its own that keeps
// its device. Either is also the device's video context (ID3D11VideoContext,
// offered when the adapter has a video processor).
class Context final : public ID3D11DeviceContext, public ID3D11VideoContext {
 public:
  Context(Device& device, bool immediate);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context();

  HRESULT QueryInterface(REFIID riid, void** object) override;
  UINT AddRef() override;
  UINT Release() override;
  void GetDevice(ID3D11Device** device) override;

  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  void CopySubresourceRegion(ID3D11Resource* destination, UINT destination_subresource, UINT x,
                             UINT y, UINT z, ID3D11Resource* source, UINT source_subresource,
                             const D3D11_BOX* box) override;
  void UpdateSubresource(ID3D11Resource* destination, UINT destination_subresource,
                         const D3D11_BOX* box, const void* data, UINT row_pitch,
                         UINT depth_pitch) override;
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  void Flush() override;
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

  // Records work after the checks a debug layer makes on what it uses.
  void Record(Command command, const char* call);
  // Submits what was recorded; returns the fence of the submission.
  uint64_t Submit();

  // Marks a call of the context: reports a second thread inside, or takes
  // the device's lock when the device is multithread-protected.
  class Call {
   public:
    Call(Context& context, const char* name);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Context& context_;
    bool locked_ = false;
    bool entered_ = false;
  };

 private:
  bool PendingUses(const Surface* surface, bool writes_only);

  Device& device_;
  const bool immediate_;
  std::atomic<UINT> refs_{1};  // driver contexts only
  std::atomic<std::thread::id> inside_{};
  std::mutex pending_mutex_;
  std::vector<Command> pending_;  // guarded by pending_mutex_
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

  ~Device() override;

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
  Timeline& timeline() { return *timeline_; }
  const std::shared_ptr<Timeline>& shared_timeline() const { return timeline_; }
  Context& immediate_context() { return context_; }
  std::recursive_mutex& lock() { return lock_; }
  // A number no other device of the process has.
  uint64_t serial() const { return serial_; }

 private:
  ComPtr<Adapter> adapter_;
  const uint64_t serial_;
  std::shared_ptr<Timeline> timeline_;
  Context context_;
  std::recursive_mutex lock_;  // ID3D10Multithread::Enter/Leave
  std::atomic<BOOL> protected_{0};
};

class Texture final : public ComObject<ID3D11Texture2D, IDXGIResource, IDXGIKeyedMutex> {
 public:
  Texture(Device* device, std::shared_ptr<Surface> surface);
  ~Texture() override;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;
  HRESULT GetSharedHandle(HANDLE* handle) override;
  HRESULT AcquireSync(UINT64 key, UINT milliseconds) override;
  HRESULT ReleaseSync(UINT64 key) override;

  Device* device() const { return device_; }
  Surface& surface() const { return *surface_; }
  const std::shared_ptr<Surface>& shared_surface() const { return surface_; }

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
