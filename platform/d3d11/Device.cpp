// Devices, their contexts and textures in system memory, shareable between
// the devices of an adapter by handle, and the recording of GPU work.
#include "platform/d3d11/Device.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace d3d11sw {
namespace {

constexpr UINT kMaxTextureSide = 16384;
constexpr UINT kKnownBindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET |
                                 D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_DECODER |
                                 D3D11_BIND_VIDEO_ENCODER;
constexpr UINT kCpuFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
constexpr UINT kSharedFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;

// Serials start at 1, so no device ever gets 0, which the keyed mutex uses as its "no owner"
// value.
std::atomic<uint64_t> g_next_device_serial{1};

// The rules Direct3D applies to a 2D texture description, for the formats of
// the table; null when the description is refused.
const FormatInfo* CheckDesc(const D3D11_TEXTURE2D_DESC& desc, bool has_initial_data) {
  // An unknown format is refused first, so every later check can use the format's table entry.
  const FormatInfo* format = FindFormat(desc.Format);
  if (!format) return nullptr;
  // Zero or more than kMaxTextureSide on either side is refused; 16384x1 passes, 16385x1 does not.
  if (desc.Width == 0 || desc.Height == 0 || desc.Width > kMaxTextureSide ||
      desc.Height > kMaxTextureSide) {
    return nullptr;
  }
  // For an even_size format, 1920x1080 passes and 1921x1080 is refused.
  if (format->even_size && (desc.Width % 2 != 0 || desc.Height % 2 != 0)) return nullptr;
  // Only one mip level, one array slice and no multisampling are accepted.
  if (desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleDesc.Count != 1 ||
      desc.SampleDesc.Quality != 0) {
    return nullptr;
  }
  // MiscFlags may carry only the two sharing bits, and never both of them together.
  if ((desc.MiscFlags & ~kSharedFlags) != 0 || (desc.MiscFlags & kSharedFlags) == kSharedFlags) {
    return nullptr;
  }
  // Any bind or CPU-access bit outside the known sets makes the description fail.
  if ((desc.BindFlags & ~kKnownBindFlags) != 0 || (desc.CPUAccessFlags & ~kCpuFlags) != 0) {
    return nullptr;
  }
  // DEFAULT and IMMUTABLE take no CPU access, and IMMUTABLE also needs initial data; DYNAMIC needs
  // exactly CPU write, so READ|WRITE is refused.
  switch (desc.Usage) {
    case D3D11_USAGE_DEFAULT:
      if (desc.CPUAccessFlags != 0) return nullptr;
      break;
    case D3D11_USAGE_IMMUTABLE:
      if (desc.CPUAccessFlags != 0 || !has_initial_data) return nullptr;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (desc.CPUAccessFlags != D3D11_CPU_ACCESS_WRITE) return nullptr;
      break;
    case D3D11_USAGE_STAGING:
      // CPU-side copies: no binding, not shareable, some CPU access.
      if (desc.BindFlags != 0 || desc.CPUAccessFlags == 0 || (desc.MiscFlags & kSharedFlags) != 0) {
        return nullptr;
      }
      break;
    // Any other usage value is refused.
    default:
      return nullptr;
  }
  return format;
}

// Event queries only, as CreateQuery accepts no other kind; GetData reports completion once
// `reached` catches up with `ended`.
class Query final : public DeviceChild<ID3D11Query> {
 public:
  Query(Device* device, const D3D11_QUERY_DESC& desc) : DeviceChild(device), desc_(desc) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11Asynchronous ||
        riid == IID_ID3D11Query) {
      return Hand(static_cast<ID3D11Query*>(this), object);
    }
    return NoInterface(object);
  }
  // Matches GetData, which accepts only a BOOL-sized buffer.
  UINT GetDataSize() override { return sizeof(BOOL); }
  void GetDesc(D3D11_QUERY_DESC* desc) override {
    if (desc) *desc = desc_;
  }

  // Ends are numbered; the GPU sets `reached` to the number of each End it
  // runs. Shared with the recorded work, which must not hold the query.
  struct State {
    std::atomic<uint64_t> ended{0};
    std::atomic<uint64_t> reached{0};
  };
  // Each End's recorded command copies this pointer, so a command that runs after the query's last
  // release still writes to live counters.
  const std::shared_ptr<State> state = std::make_shared<State>();

 private:
  const D3D11_QUERY_DESC desc_;
};

// Yields null for objects of another layer or a query of another device, so End ignores such a
// query and GetData refuses it.
Query* QueryOf(ID3D11Asynchronous* async, const Device* device) {
  auto* query = dynamic_cast<Query*>(async);
  return query && query->device() == device ? query : nullptr;
}

// Usage, bind, CPU and misc flags may differ; the compared fields are the ones CreateTexture2D
// uses to size each surface's layout and bytes.
bool SameShape(const D3D11_TEXTURE2D_DESC& a, const D3D11_TEXTURE2D_DESC& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Format == b.Format &&
         a.MipLevels == b.MipLevels && a.ArraySize == b.ArraySize &&
         a.SampleDesc.Count == b.SampleDesc.Count && a.SampleDesc.Quality == b.SampleDesc.Quality;
}

}  // namespace

Surface::~Surface() {
  // Only a surface given a handle gives it back when it is destroyed; an unshared one has handle 0
  // and skips the registry.
  if (shared_handle != 0) Registry::Get().Unshare(shared_handle);
}

// Textures of other devices or other layers come back null, and the context calls below then do
// nothing.
Texture* TextureOf(ID3D11Resource* resource, const Device* device) {
  auto* texture = dynamic_cast<Texture*>(resource);
  return texture && texture->device() == device ? texture : nullptr;
}

// Device.

Device::Device(Adapter* adapter)
    : adapter_(ComPtr<Adapter>::Share(adapter)),
      serial_(g_next_device_serial.fetch_add(1)),
      timeline_(std::make_shared<Timeline>(GpuDelayFor(adapter->info().gpu_delay_ms))),
      context_(*this, true) {}

// The immediate context drops what it never submitted; the timeline runs
// what was submitted, then stops.
Device::~Device() = default;

// The video interface is offered only when has_video() holds.
HRESULT Device::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ID3D11Device) {
    return Hand(static_cast<ID3D11Device*>(this), object);
  }
  if (riid == IID_IDXGIObject || riid == IID_IDXGIDevice) {
    return Hand(static_cast<IDXGIDevice*>(this), object);
  }
  // Through this interface a caller turns on the lock that Context::Call takes around every
  // context call.
  if (riid == IID_ID3D10Multithread) return Hand(static_cast<ID3D10Multithread*>(this), object);
  if (riid == IID_ID3D11VideoDevice && has_video()) {
    return Hand(static_cast<ID3D11VideoDevice*>(this), object);
  }
  return NoInterface(object);
}

// Only event queries with no misc flags are created; *query is cleared first, so any failure
// leaves it null.
HRESULT Device::CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) {
  if (query) *query = nullptr;
  if (!desc || !query || desc->Query != D3D11_QUERY_EVENT || desc->MiscFlags != 0) {
    return E_INVALIDARG;
  }
  try {
    *query = new Query(this, *desc);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT Device::GetAdapter(IDXGIAdapter** adapter) {
  if (!adapter) return E_INVALIDARG;
  return Hand(static_cast<IDXGIAdapter*>(adapter_.Get()), reinterpret_cast<void**>(adapter));
}

void Device::GetImmediateContext(ID3D11DeviceContext** context) {
  if (!context) return;
  // For the immediate context AddRef goes to the device's own count, so a held context keeps the
  // device alive.
  context_.AddRef();
  *context = &context_;
}

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                const D3D11_SUBRESOURCE_DATA* initial_data,
                                ID3D11Texture2D** texture) {
  if (texture) *texture = nullptr;
  if (!desc || !texture) return E_INVALIDARG;
  const FormatInfo* format = CheckDesc(*desc, initial_data != nullptr);
  if (!format) return E_INVALIDARG;
  const Layout layout = LayoutOf(*format, desc->Width, desc->Height);
  // The pitch must cover one row of the layout: with 7680-byte rows, a pitch of 7680 passes and
  // 7679 is refused.
  if (initial_data && (!initial_data->pSysMem || initial_data->SysMemPitch < layout.row_bytes)) {
    return E_INVALIDARG;
  }
  try {
    auto surface = std::make_shared<Surface>();
    surface->desc = *desc;
    surface->format = format;
    surface->layout = layout;
    // resize value-initializes, so a texture made without initial data starts as all zero bytes.
    surface->bytes.resize(layout.bytes);
    if (initial_data) {
      // NV12's chroma rows follow its luma rows at SysMemPitch * Height.
      const auto* source = static_cast<const uint8_t*>(initial_data->pSysMem);
      // Source row r starts at r * SysMemPitch; with pitch 8192, row 3 is read from offset 24576,
      // and only row_bytes of it are copied.
      for (UINT row = 0; row < layout.rows; ++row) {
        std::memcpy(surface->Row(row), source + static_cast<size_t>(row) * initial_data->SysMemPitch,
                    layout.row_bytes);
      }
    }
    // Recorded so that OpenSharedResource can refuse the handle on a device of another adapter.
    surface->adapter_luid = adapter_->info().luid;
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) {
      surface->keyed = std::make_unique<KeyedMutex>();
    }
    // The surface is registered only once it is fully filled in, so a device that finds it by
    // handle sees complete contents.
    if (desc->MiscFlags & kSharedFlags) Registry::Get().Share(surface);
    *texture = new Texture(this, std::move(surface));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Opening builds a new Texture of this device over the same Surface, so both devices read and
// write the same bytes.
HRESULT Device::OpenSharedResource(HANDLE handle, REFIID riid, void** resource) {
  if (!resource) return E_INVALIDARG;
  *resource = nullptr;
  std::shared_ptr<Surface> surface = Registry::Get().FindShared(handle);
  if (!surface) return E_INVALIDARG;
  // A handle means nothing on another adapter.
  const LUID& own = adapter_->info().luid;
  // LUIDs are compared part by part.
  if (surface->adapter_luid.LowPart != own.LowPart ||
      surface->adapter_luid.HighPart != own.HighPart) {
    return E_INVALIDARG;
  }
  ComPtr<ID3D11Texture2D> texture;
  try {
    // The texture reaches the caller only through QueryInterface with riid; if riid is not
    // supported, the caller gets no texture.
    texture.Attach(new Texture(this, std::move(surface)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return texture->QueryInterface(riid, resource);
}

// Texture.

Texture::Texture(Device* device, std::shared_ptr<Surface> surface)
    : device_(device), surface_(std::move(surface)) {
  // Every texture holds a device reference until it is destroyed, so its textures keep a device
  // alive.
  device_->AddRef();
}

Texture::~Texture() { device_->Release(); }

HRESULT Texture::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11Resource ||
      riid == IID_ID3D11Texture2D) {
    return Hand(static_cast<ID3D11Texture2D*>(this), object);
  }
  if (riid == IID_IDXGIObject || riid == IID_IDXGIResource) {
    return Hand(static_cast<IDXGIResource*>(this), object);
  }
  // The keyed-mutex interface is offered only for textures created with the keyed-mutex flag.
  if (riid == IID_IDXGIKeyedMutex && surface_->keyed) {
    return Hand(static_cast<IDXGIKeyedMutex*>(this), object);
  }
  return NoInterface(object);
}

void Texture::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_->AddRef();
  *device = device_;
}

void Texture::GetDesc(D3D11_TEXTURE2D_DESC* desc) {
  if (desc) *desc = surface_->desc;
}

HRESULT Texture::GetSharedHandle(HANDLE* handle) {
  if (!handle) return E_INVALIDARG;
  *handle = surface_->shared_handle;
  // An unshared surface has handle 0, which is reported as E_INVALIDARG.
  return *handle != 0 ? S_OK : E_INVALIDARG;
}

// The CPU blocks until no device owns the mutex and the key equals the one asked for. After device
// A calls ReleaseSync(1), device B's AcquireSync(0) keeps waiting while AcquireSync(1) goes ahead.
HRESULT Texture::AcquireSync(UINT64 key, UINT milliseconds) {
  if (!surface_->keyed) return E_FAIL;
  KeyedMutex& keyed = *surface_->keyed;
  std::shared_ptr<Timeline> releaser;
  uint64_t fence = 0;
  {
    std::unique_lock<std::mutex> lock(keyed.mutex);
    // Ownership is by device serial, so a second acquire by the same device fails, even through
    // another texture over the same surface.
    if (keyed.owner == device_->serial()) return E_FAIL;
    auto ready = [&] { return keyed.owner == 0 && keyed.key == key; };
    // INFINITE waits without limit. Otherwise, after the timeout the call returns WAIT_TIMEOUT and
    // the owner stays unchanged.
    if (milliseconds == INFINITE) {
      keyed.released.wait(lock, ready);
    } else if (!keyed.released.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
      return WAIT_TIMEOUT;
    }
    keyed.owner = device_->serial();
    // The releaser's timeline is held weakly; if that device is gone, lock() yields null and no
    // GPU wait is queued.
    releaser = keyed.release_timeline.lock();
    fence = keyed.release_fence;
  }
  // This device's GPU goes on once the releaser's GPU ran what it had
  // submitted; the CPU does not wait.
  if (releaser && releaser.get() != &device_->timeline()) {
    std::vector<std::function<void()>> wait;
    // This is a work item of its own on this device's timeline, so work submitted after it starts
    // only once the releaser reaches the fence.
    wait.emplace_back([releaser, fence] { releaser->Wait(fence); });
    device_->timeline().Submit(std::move(wait));
  }
  return S_OK;
}

// Work this device recorded before the release is submitted first, so the published fence covers
// every use of the texture up to now.
HRESULT Texture::ReleaseSync(UINT64 key) {
  if (!surface_->keyed) return E_FAIL;
  KeyedMutex& keyed = *surface_->keyed;
  {
    std::lock_guard<std::mutex> lock(keyed.mutex);
    // Only the device that holds the mutex may release it.
    if (keyed.owner != device_->serial()) return E_FAIL;
  }
  // The lock is dropped during Submit; the owner is still this device, so no AcquireSync can
  // succeed in the meantime.
  const uint64_t fence = device_->immediate_context().Submit();
  {
    std::lock_guard<std::mutex> lock(keyed.mutex);
    keyed.owner = 0;
    keyed.key = key;
    keyed.release_timeline = device_->shared_timeline();
    keyed.release_fence = fence;
  }
  // All waiters are woken because each may wait for a different key, and each checks its own
  // condition again.
  keyed.released.notify_all();
  return S_OK;
}

// Contexts.

Context::Context(Device& device, bool immediate) : device_(device), immediate_(immediate) {
  // Only driver contexts take a device reference. The immediate context is a member of the device,
  // and a reference from it would keep the device alive forever.
  if (!immediate_) device_.AddRef();
}

Context::~Context() {
  if (!immediate_) device_.Release();
}

HRESULT Context::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11DeviceContext) {
    return Hand(static_cast<ID3D11DeviceContext*>(this), object);
  }
  if (riid == IID_ID3D11VideoContext && device_.has_video()) {
    return Hand(static_cast<ID3D11VideoContext*>(this), object);
  }
  if (riid == IID_ID3D10Multithread) return device_.QueryInterface(riid, object);
  return NoInterface(object);
}

UINT Context::AddRef() {
  if (immediate_) return device_.AddRef();
  // A driver context keeps its own count; the immediate context only forwards to the device.
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

UINT Context::Release() {
  if (immediate_) return device_.Release();
  const UINT left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // At zero the driver context deletes itself, and its destructor then drops the device reference.
  if (left == 0) delete this;
  return left;
}

void Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_.AddRef();
  *device = &device_;
}

// Each context call builds one of these. It takes the device lock when multithread protection is
// on, and it marks the context as entered by this thread so that a second thread entering at the
// same time is reported.
Context::Call::Call(Context& context, const char* name) : context_(context) {
  if (context.device_.GetMultithreadProtected()) {
    context.device_.lock().lock();
    locked_ = true;
  }
  std::thread::id none{};
  // On failure `none` holds the thread already inside. When that is this same thread (a nested
  // call), nothing is reported and entered_ stays false, so only the outermost Call clears the
  // mark.
  if (context.inside_.compare_exchange_strong(none, std::this_thread::get_id())) {
    entered_ = true;
  } else if (none != std::this_thread::get_id()) {
    Report("%s: a second thread entered the device's %s context while another was inside it "
           "(the device is not multithread-protected)",
           name, context.immediate_ ? "immediate" : "driver");
  }
}

Context::Call::~Call() {
  // The mark is cleared before the device lock is released.
  if (entered_) context_.inside_.store(std::thread::id{});
  if (locked_) context_.device_.lock().unlock();
}

// Misuse is only reported; the command is queued in every case. The reads and writes lists also
// give Submit and PendingUses the surfaces each command touches.
void Context::Record(Command command, const char* call) {
  const uint64_t serial = device_.serial();
  auto check = [&](const std::shared_ptr<Surface>& surface, bool write) {
    {
      std::lock_guard<std::mutex> lock(surface->mutex);
      if (surface->mapped) Report("%s: a texture is used by the GPU while it is mapped", call);
      if (write && !surface->driver_mapped.empty()) {
        Report("%s: writes a texture that %s has mapped as an encoder input", call,
               surface->driver_mapped.c_str());
      }
    }
    if (surface->keyed) {
      std::lock_guard<std::mutex> lock(surface->keyed->mutex);
      // Work on a keyed texture expects this device to hold the mutex at recording time.
      if (surface->keyed->owner != serial) {
        Report("%s: a keyed-mutex texture is used by a device that does not hold its mutex", call);
      }
    }
  };
  for (const auto& surface : command.reads) check(surface, false);
  for (const auto& surface : command.writes) check(surface, true);
  // Submit and PendingUses read the same list under this lock.
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_.push_back(std::move(command));
}

// Moves everything pending onto the device's timeline as one submission and returns its fence. For
// shared surfaces it then records this timeline as last writer or reader, which other devices'
// later submissions wait on.
uint64_t Context::Submit() {
  std::vector<Command> commands;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    commands.swap(pending_);
  }
  Timeline& own = device_.timeline();
  // With nothing pending, no work is added and the timeline's Submitted() value comes back, so
  // ReleaseSync still has a fence to publish.
  if (commands.empty()) return own.Submitted();
  using Wait = std::pair<std::shared_ptr<Timeline>, uint64_t>;
  std::vector<std::function<void()>> work;
  std::vector<std::shared_ptr<Surface>> shared_reads, shared_writes;
  work.reserve(commands.size());
  for (Command& command : commands) {
    // Shared surfaces: after the last write another device submitted, and a
    // write after the reads other devices submitted since.
    std::vector<Wait> waits;
    auto wait_for = [&](const std::weak_ptr<Timeline>& timeline, uint64_t fence) {
      std::shared_ptr<Timeline> other = timeline.lock();
      if (other && other.get() != &own) waits.emplace_back(std::move(other), fence);
    };
    for (const auto& surface : command.reads) {
      std::lock_guard<std::mutex> lock(surface->mutex);
      // The counters rise at submission and fall after the command runs; Map waits on them.
      ++surface->gpu_reads;
      // Only a surface with a handle can reach another device, so others skip the cross-device
      // tracking.
      if (surface->shared_handle == 0) continue;
      wait_for(surface->last_writer, surface->last_write_fence);
      shared_reads.push_back(surface);
    }
    for (const auto& surface : command.writes) {
      std::lock_guard<std::mutex> lock(surface->mutex);
      ++surface->gpu_writes;
      if (surface->shared_handle == 0) continue;
      wait_for(surface->last_writer, surface->last_write_fence);
      // A write also waits for other devices' reads submitted since the last write, so it cannot
      // overtake them.
      for (const auto& reader : surface->last_readers) wait_for(reader.first, reader.second);
      shared_writes.push_back(surface);
    }
    // Each command becomes one work item: the cross-device waits, then the command, then the
    // counters drop and any Map blocked on the surface is woken.
    work.emplace_back([command = std::move(command), waits = std::move(waits)] {
      for (const Wait& wait : waits) wait.first->Wait(wait.second);
      command.run();
      for (const auto& surface : command.reads) {
        std::lock_guard<std::mutex> lock(surface->mutex);
        --surface->gpu_reads;
        surface->idle.notify_all();
      }
      for (const auto& surface : command.writes) {
        std::lock_guard<std::mutex> lock(surface->mutex);
        --surface->gpu_writes;
        surface->idle.notify_all();
      }
    });
  }
  const uint64_t fence = own.Submit(std::move(work));
  const std::shared_ptr<Timeline>& timeline = device_.shared_timeline();
  for (const auto& surface : shared_reads) {
    std::lock_guard<std::mutex> lock(surface->mutex);
    auto& readers = surface->last_readers;
    // One entry per reading timeline: if this device read at fence 3 and now at 5, its entry
    // becomes 5 rather than a second entry.
    auto mine = std::find_if(readers.begin(), readers.end(),
                             [&](const auto& reader) { return reader.first.lock() == timeline; });
    if (mine != readers.end()) {
      mine->second = fence;
    } else {
      readers.emplace_back(timeline, fence);
    }
  }
  // Writes are handled after reads, so a surface both read and written here ends with no readers.
  // Later work needs to wait only for this write, which itself waited for the earlier readers.
  for (const auto& surface : shared_writes) {
    std::lock_guard<std::mutex> lock(surface->mutex);
    surface->last_writer = timeline;
    surface->last_write_fence = fence;
    surface->last_readers.clear();
  }
  return fence;
}

// True when an unsubmitted command writes the surface, or, unless writes_only is set, reads it.
bool Context::PendingUses(const Surface* surface, bool writes_only) {
  auto same = [&](const std::shared_ptr<Surface>& s) { return s.get() == surface; };
  std::lock_guard<std::mutex> lock(pending_mutex_);
  for (const Command& command : pending_) {
    if (std::any_of(command.writes.begin(), command.writes.end(), same)) return true;
    if (!writes_only && std::any_of(command.reads.begin(), command.reads.end(), same)) return true;
  }
  return false;
}

void Context::Flush() {
  Call call(*this, "Flush");
  Submit();
}

void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  Call call(*this, "CopyResource");
  Texture* to = TextureOf(destination, &device_);
  Texture* from = TextureOf(source, &device_);
  // Foreign, differently shaped or identical surfaces leave the call as a no-op.
  if (!to || !from) return;
  std::shared_ptr<Surface> out = to->shared_surface();
  std::shared_ptr<Surface> in = from->shared_surface();
  if (out == in || !SameShape(out->desc, in->desc)) return;
  // The lambda keeps raw pointers; the command's reads and writes lists hold the shared pointers
  // that keep both surfaces alive until it runs.
  Command command{{in}, {out}, [out = out.get(), in = in.get()] {
                    // The two surfaces are distinct (checked above), and scoped_lock takes both
                    // locks without deadlock.
                    std::scoped_lock lock(out->mutex, in->mutex);
                    std::copy(in->bytes.begin(), in->bytes.end(), out->bytes.begin());
                  }};
  Record(std::move(command), "CopyResource");
}

void Context::CopySubresourceRegion(ID3D11Resource* destination, UINT destination_subresource,
                                    UINT x, UINT y, UINT z, ID3D11Resource* source,
                                    UINT source_subresource, const D3D11_BOX* box) {
  Call call(*this, "CopySubresourceRegion");
  Texture* to = TextureOf(destination, &device_);
  Texture* from = TextureOf(source, &device_);
  // Only subresource 0 and z 0 exist for these single-slice textures.
  if (!to || !from || destination_subresource != 0 || source_subresource != 0 || z != 0) return;
  std::shared_ptr<Surface> out = to->shared_surface();
  std::shared_ptr<Surface> in = from->shared_surface();
  // Only the formats must match; source and destination sizes may differ.
  if (out->desc.Format != in->desc.Format) return;
  const D3D11_BOX whole{0, 0, 0, in->desc.Width, in->desc.Height, 1};
  const D3D11_BOX region = box ? *box : whole;
  // The box must be non-empty, exactly one slice deep and inside the source.
  if (region.left >= region.right || region.top >= region.bottom || region.front != 0 ||
      region.back != 1 || region.right > in->desc.Width || region.bottom > in->desc.Height) {
    return;
  }
  const UINT width = region.right - region.left;
  const UINT height = region.bottom - region.top;
  // Written as subtractions so nothing wraps: with a destination 64 wide, x 60 and width 8, 8 > 4
  // is refused, where x + width could overflow for huge x.
  if (x > out->desc.Width || width > out->desc.Width - x || y > out->desc.Height ||
      height > out->desc.Height - y) {
    return;
  }
  const FormatInfo& format = *in->format;
  // One OR tests the low bit of every coordinate at once: left 2 and top 3 give 3, so the copy is
  // refused.
  if (format.even_size &&
      ((region.left | region.top | region.right | region.bottom | x | y) & 1) != 0) {
    return;
  }
  auto run = [out = out.get(), in = in.get(), region, width, height, x, y] {
    const FormatInfo& info = *in->format;
    const size_t bpp = info.luma_bytes_per_pixel;
    std::unique_lock<std::mutex> lock_out(out->mutex, std::defer_lock);
    std::unique_lock<std::mutex> lock_in(in->mutex, std::defer_lock);
    // A copy within one surface locks its mutex once, because locking the same std::mutex twice
    // would deadlock.
    if (out == in) {
      lock_out.lock();
    } else {
      std::lock(lock_out, lock_in);
    }
    // memmove: a region copied within one surface may overlap.
    for (UINT row = 0; row < height; ++row) {
      std::memmove(out->Row(y + row) + x * bpp, in->Row(region.top + row) + region.left * bpp,
                   width * bpp);
    }
    // Chroma rows come after the Height luma rows at half the vertical offset; a region with top
    // 10 and height 20 moves chroma rows Height+5 to Height+14.
    if (info.chroma_plane) {
      // Interleaved UV: one byte per pixel across, half the rows.
      for (UINT row = 0; row < height / 2; ++row) {
        std::memmove(out->Row(out->desc.Height + y / 2 + row) + x,
                     in->Row(in->desc.Height + region.top / 2 + row) + region.left, width);
      }
    }
  };
  Record(Command{{in}, {out}, std::move(run)}, "CopySubresourceRegion");
}

void Context::UpdateSubresource(ID3D11Resource* destination, UINT destination_subresource,
                                const D3D11_BOX* box, const void* data, UINT row_pitch,
                                UINT /*depth_pitch*/) {
  Call call(*this, "UpdateSubresource");
  Texture* to = TextureOf(destination, &device_);
  if (!to || destination_subresource != 0 || !data) return;
  std::shared_ptr<Surface> out = to->shared_surface();
  // Only DEFAULT-usage textures can be updated.
  if (out->desc.Usage != D3D11_USAGE_DEFAULT) return;
  const D3D11_BOX whole{0, 0, 0, out->desc.Width, out->desc.Height, 1};
  const D3D11_BOX region = box ? *box : whole;
  if (region.left >= region.right || region.top >= region.bottom || region.front != 0 ||
      region.back != 1 || region.right > out->desc.Width || region.bottom > out->desc.Height) {
    return;
  }
  const FormatInfo& format = *out->format;
  if (format.even_size && ((region.left | region.top | region.right | region.bottom) & 1) != 0) {
    return;
  }
  const UINT width = region.right - region.left;
  const UINT height = region.bottom - region.top;
  const size_t bpp = format.luma_bytes_per_pixel;
  // The pitch must cover one row of the region in bytes.
  if (row_pitch < width * bpp) return;
  // Taken now, as Direct3D copies the caller's memory in the call.
  const UINT rows = format.chroma_plane ? height + height / 2 : height;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  try {
    bytes->resize(static_cast<size_t>(rows) * width * bpp);
  } catch (const std::bad_alloc&) {
    // The call returns nothing, so a failed allocation just drops the update.
    return;
  }
  const auto* source = static_cast<const uint8_t*>(data);
  for (UINT row = 0; row < height; ++row) {
    std::memcpy(bytes->data() + static_cast<size_t>(row) * width * bpp,
                source + static_cast<size_t>(row) * row_pitch, width * bpp);
  }
  // Source chroma rows follow the `height` luma rows at the same pitch, and each gives `width`
  // bytes.
  for (UINT row = 0; row < rows - height; ++row) {
    std::memcpy(bytes->data() + static_cast<size_t>(height + row) * width * bpp,
                source + static_cast<size_t>(height + row) * row_pitch, width);
  }
  // The shared pointer keeps the staged copy alive until the command runs, whatever the caller
  // does with its memory.
  auto run = [out = out.get(), bytes, region, width, height, bpp] {
    std::lock_guard<std::mutex> lock(out->mutex);
    for (UINT row = 0; row < height; ++row) {
      std::memcpy(out->Row(region.top + row) + region.left * bpp,
                  bytes->data() + static_cast<size_t>(row) * width * bpp, width * bpp);
    }
    if (out->format->chroma_plane) {
      for (UINT row = 0; row < height / 2; ++row) {
        std::memcpy(out->Row(out->desc.Height + region.top / 2 + row) + region.left,
                    bytes->data() + static_cast<size_t>(height + row) * width * bpp, width);
      }
    }
  };
  Record(Command{{}, {out}, std::move(run)}, "UpdateSubresource");
}

// Event queries have no begin, so this does only Call's checks.
void Context::Begin(ID3D11Asynchronous* /*async*/) { Call call(*this, "Begin"); }

void Context::End(ID3D11Asynchronous* async) {
  Call call(*this, "End");
  Query* query = QueryOf(async, &device_);
  if (!query) return;
  std::shared_ptr<Query::State> state = query->state;
  // Each End takes the next number; the recorded command raises `reached` to it.
  const uint64_t number = state->ended.fetch_add(1) + 1;
  Record(Command{{}, {}, [state, number] {
                   uint64_t reached = state->reached.load();
                   // The value only ever rises: if End 2 already ran, End 1 running later sees 2
                   // and leaves it.
                   while (reached < number && !state->reached.compare_exchange_weak(reached, number)) {
                   }
                 }},
         "End");
}

// Before any End the call is invalid. While `reached` is below the latest End number (for example
// 2 against 3) it returns S_FALSE, and S_OK once they are equal.
HRESULT Context::GetData(ID3D11Asynchronous* async, void* data, UINT data_size, UINT flags) {
  Call call(*this, "GetData");
  Query* query = QueryOf(async, &device_);
  if (!query) return E_INVALIDARG;
  // A null data pointer lets the caller poll without a buffer.
  if (data && data_size != sizeof(BOOL)) return E_INVALIDARG;
  const uint64_t ended = query->state->ended.load();
  if (ended == 0) return DXGI_ERROR_INVALID_CALL;
  if (query->state->reached.load() < ended) {
    // The End command runs only once it is submitted; without this, a polling loop on recorded but
    // unsubmitted work would never finish.
    if ((flags & D3D11_ASYNC_GETDATA_DONOTFLUSH) == 0) Submit();
    return S_FALSE;
  }
  if (data) *static_cast<BOOL*>(data) = 1;
  return S_OK;
}

HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type,
                     UINT map_flags, D3D11_MAPPED_SUBRESOURCE* mapped) {
  Call call(*this, "Map");
  if (!mapped) return E_INVALIDARG;
  *mapped = D3D11_MAPPED_SUBRESOURCE{};
  Texture* texture = TextureOf(resource, &device_);
  if (!texture || subresource != 0) return E_INVALIDARG;
  Surface& surface = texture->surface();
  UINT needed = 0;
  switch (map_type) {
    case D3D11_MAP_READ:
      needed = D3D11_CPU_ACCESS_READ;
      break;
    case D3D11_MAP_WRITE:
    case D3D11_MAP_WRITE_DISCARD:
      needed = D3D11_CPU_ACCESS_WRITE;
      break;
    case D3D11_MAP_READ_WRITE:
      needed = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
      break;
    default:
      return E_INVALIDARG;
  }
  // The map type needs CPU access from the description: a DYNAMIC (write-only) texture refuses
  // MAP_READ.
  if ((surface.desc.CPUAccessFlags & needed) != needed) return E_INVALIDARG;
  // A read waits for the work writing the texture; a write for any work on it.
  const bool read_only = map_type == D3D11_MAP_READ;
  // Pending commands are not yet counted in gpu_reads and gpu_writes; submitting them first makes
  // the wait below cover them.
  if (PendingUses(&surface, read_only)) Submit();
  std::unique_lock<std::mutex> lock(surface.mutex);
  // A texture already mapped cannot be mapped again.
  if (surface.mapped) return E_INVALIDARG;
  auto busy = [&] { return surface.gpu_writes > 0 || (!read_only && surface.gpu_reads > 0); };
  if (busy()) {
    if (map_flags & D3D11_MAP_FLAG_DO_NOT_WAIT) return DXGI_ERROR_WAS_STILL_DRAWING;
    // Woken by the notify_all that each finished work item sends.
    surface.idle.wait(lock, [&] { return !busy(); });
  }
  surface.mapped = true;
  mapped->pData = surface.bytes.data();
  mapped->RowPitch = surface.layout.row_pitch;
  // The whole byte size is reported as the depth pitch.
  mapped->DepthPitch = static_cast<UINT>(surface.bytes.size());
  return S_OK;
}

void Context::Unmap(ID3D11Resource* resource, UINT subresource) {
  Call call(*this, "Unmap");
  Texture* texture = TextureOf(resource, &device_);
  if (!texture || subresource != 0) return;
  Surface& surface = texture->surface();
  std::lock_guard<std::mutex> lock(surface.mutex);
  // Unmap clears the flag whichever context mapped the texture.
  surface.mapped = false;
}

// A driver context is a Context with immediate set to false: it holds a device reference and keeps
// its own count.
HRESULT CreateDriverContext(ID3D11Device* device, ID3D11DeviceContext** context) {
  if (!context) return E_INVALIDARG;
  *context = nullptr;
  auto* own = dynamic_cast<Device*>(device);
  if (!own) return E_INVALIDARG;
  try {
    *context = new Context(*own, false);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void SetDriverMapped(ID3D11Resource* resource, const char* who) {
  auto* texture = dynamic_cast<Texture*>(resource);
  if (!texture) return;
  Surface& surface = texture->surface();
  std::lock_guard<std::mutex> lock(surface.mutex);
  // A null name stores an empty string, which Record reads as "not mapped by a driver".
  surface.driver_mapped = who ? who : "";
}

}  // namespace d3d11sw

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, void* /*software*/,
                          UINT /*flags*/, const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                          UINT /*sdk_version*/, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* feature_level, ID3D11DeviceContext** context) {
  using d3d11sw::Adapter;
  using d3d11sw::ComPtr;
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  // An adapter must be passed exactly when the driver type is UNKNOWN: null with HARDWARE passes,
  // while an adapter with HARDWARE is refused.
  if ((adapter != nullptr) != (driver_type == D3D_DRIVER_TYPE_UNKNOWN)) return E_INVALIDARG;
  // A null or empty list accepts; otherwise the list must contain 11_0.
  if (feature_levels && levels > 0 &&
      std::find(feature_levels, feature_levels + levels, D3D_FEATURE_LEVEL_11_0) ==
          feature_levels + levels) {
    return E_FAIL;
  }
  try {
    ComPtr<Adapter> chosen;
    if (adapter) {
      // Only adapters of this layer can carry a device.
      auto* own = dynamic_cast<Adapter*>(adapter);
      if (!own) return E_INVALIDARG;
      chosen = ComPtr<Adapter>::Share(own);
    } else {
      // The default adapter: the first one enumerated.
      std::vector<d3d11sw::SimulatedAdapter> adapters =
          d3d11sw::Registry::Get().Adapters().adapters;
      if (adapters.empty()) return E_FAIL;
      // The default adapter is a new Adapter over a copy of the first enumerated entry.
      chosen.Attach(new Adapter(std::move(adapters.front())));
    }
    // The adapter's info can make device creation fail on purpose.
    if (chosen->info().device_creation_fails) return E_FAIL;
    ComPtr<ID3D11Device> created;
    created.Attach(new d3d11sw::Device(chosen.Get()));
    if (feature_level) *feature_level = D3D_FEATURE_LEVEL_11_0;
    // The context counts on the device itself, so a caller asking only for a context still keeps
    // the device alive.
    if (context) created->GetImmediateContext(context);
    // The reference goes to the caller only when a device pointer was given.
    if (device) *device = created.Detach();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
