// The video processor: enumerator, processor, input and output views, and
// the blit that converts BGRA to NV12 (scaled when the sizes differ).
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/colour/BgraToYuv.h"
#include "platform/d3d11/Device.h"
#include "platform/d3d11/Scale.h"

namespace d3d11sw {
namespace {

// Limit on each side of a content description's input and output sizes.
constexpr UINT kMaxSide = 16384;

// Count of living objects of each kind, read together by GetLiveVideoObjects.
std::atomic<int> g_live_enumerators{0};
std::atomic<int> g_live_processors{0};
std::atomic<int> g_live_input_views{0};
std::atomic<int> g_live_output_views{0};

// Counts the objects of one kind while they live.
class LiveCount {
 public:
  explicit LiveCount(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~LiveCount() { count_.fetch_sub(1); }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;

 private:
  std::atomic<int>& count_;
};

class Enumerator final : public DeviceChild<ID3D11VideoProcessorEnumerator> {
 public:
  Enumerator(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
      : DeviceChild(device), desc_(desc) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild ||
        riid == IID_ID3D11VideoProcessorEnumerator) {
      return Hand(static_cast<ID3D11VideoProcessorEnumerator*>(this), object);
    }
    return NoInterface(object);
  }
  HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
  }

 private:
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
  LiveCount live_{g_live_enumerators};
};

// Keeps its own copy of the enumerator's description, so the enumerator may be released after
// creation.
class Processor final : public DeviceChild<ID3D11VideoProcessor> {
 public:
  Processor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
      : DeviceChild(device), desc_(desc) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild ||
        riid == IID_ID3D11VideoProcessor) {
      return Hand(static_cast<ID3D11VideoProcessor*>(this), object);
    }
    return NoInterface(object);
  }
  void GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
    if (desc) *desc = desc_;
  }

  // Set through the device's video context, one thread at a time.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE output_color_space{};
  // Used by the device's GPU thread only.
  struct Scratch {
    std::vector<uint8_t> scaled;  // BGRA at the output size, when scaling
    std::vector<int32_t> scale_tables;
  };
  // Held through a shared pointer so that a queued blit's copy keeps the buffers alive even when
  // the processor is released before the blit runs.
  const std::shared_ptr<Scratch> scratch = std::make_shared<Scratch>();

 private:
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
  LiveCount live_{g_live_processors};
};

template <typename Interface, typename Desc>
class View final : public DeviceChild<Interface> {
 public:
  View(Device* device, Texture* texture, const Desc& desc, IID iid)
      : DeviceChild<Interface>(device),
        texture_(ComPtr<ID3D11Texture2D>::Share(texture)),
        desc_(desc),
        iid_(iid),
        live_(iid == IID_ID3D11VideoProcessorInputView ? g_live_input_views
                                                       : g_live_output_views) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11View ||
        riid == iid_) {
      return Hand(static_cast<Interface*>(this), object);
    }
    return NoInterface(object);
  }
  void GetResource(ID3D11Resource** resource) override {
    if (!resource) return;
    // The caller gets its own reference and must release it.
    texture_.Get()->AddRef();
    *resource = texture_.Get();
  }
  void GetDesc(Desc* desc) override {
    if (desc) *desc = desc_;
  }
  Texture* texture() const { return static_cast<Texture*>(texture_.Get()); }

 private:
  const ComPtr<ID3D11Texture2D> texture_;
  const Desc desc_;
  const IID iid_;
  LiveCount live_;
};

using InputView = View<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using OutputView = View<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;

// A null pointer, another class, or an object of another device all give nullptr, which the
// callers turn into E_INVALIDARG or a call that is ignored.
template <typename T, typename Interface>
T* Own(Interface* object, const Device* device) {
  auto* own = dynamic_cast<T*>(object);
  return own && own->device() == device ? own : nullptr;
}

// Creates `object` into *out, mapping allocation failure to E_OUTOFMEMORY.
template <typename Interface, typename Make>
HRESULT Create(Interface** out, Make make) {
  // Only std::bad_alloc is caught, so *out is changed only when make returns.
  try {
    *out = make();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

// Each count is loaded on its own, so objects made or released concurrently can leave the four
// counts out of step with one another.
LiveVideoObjects GetLiveVideoObjects() {
  LiveVideoObjects live;
  live.enumerators = g_live_enumerators.load();
  live.processors = g_live_processors.load();
  live.input_views = g_live_input_views.load();
  live.output_views = g_live_output_views.load();
  return live;
}

HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                               ID3D11VideoProcessorEnumerator** enumerator) {
  // The out pointer is cleared first, so every failing path leaves it null.
  if (enumerator) *enumerator = nullptr;
  if (!desc || !enumerator) return E_INVALIDARG;
  // Each side must be between 1 and kMaxSide. Only progressive input and usages up to optimal
  // quality are accepted.
  const bool sizes_ok = desc->InputWidth > 0 && desc->InputHeight > 0 &&
                        desc->OutputWidth > 0 && desc->OutputHeight > 0 &&
                        desc->InputWidth <= kMaxSide && desc->InputHeight <= kMaxSide &&
                        desc->OutputWidth <= kMaxSide && desc->OutputHeight <= kMaxSide;
  if (!sizes_ok || desc->InputFrameFormat != D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE ||
      desc->Usage > D3D11_VIDEO_USAGE_OPTIMAL_QUALITY) {
    return E_INVALIDARG;
  }
  return Create(enumerator, [&] { return new Enumerator(this, *desc); });
}

HRESULT Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator,
                                     UINT rate_conversion_index,
                                     ID3D11VideoProcessor** processor) {
  if (processor) *processor = nullptr;
  Enumerator* own = Own<Enumerator>(enumerator, this);
  // Only rate conversion index 0 exists, and the enumerator must belong to this device.
  if (!own || !processor || rate_conversion_index != 0) return E_INVALIDARG;
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc{};
  own->GetVideoProcessorContentDesc(&desc);
  return Create(processor, [&] { return new Processor(this, desc); });
}

HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource* resource,
                                              ID3D11VideoProcessorEnumerator* enumerator,
                                              const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                              ID3D11VideoProcessorInputView** view) {
  if (view) *view = nullptr;
  // The resource must be a texture of this device.
  Texture* texture = TextureOf(resource, this);
  if (!texture || !Own<Enumerator>(enumerator, this) || !desc || !view) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& t = texture->surface().desc;
  // Input views cover only mip 0 and slice 0 of a BGRA texture that is not staging. A FourCC other
  // than 0 is refused.
  if (desc->FourCC != 0 || desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D ||
      desc->Texture2D.MipSlice != 0 || desc->Texture2D.ArraySlice != 0 ||
      t.Format != DXGI_FORMAT_B8G8R8A8_UNORM || t.Usage == D3D11_USAGE_STAGING) {
    return E_INVALIDARG;
  }
  return Create(view, [&] { return new InputView(this, texture, *desc,
                                                 IID_ID3D11VideoProcessorInputView); });
}

HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                               ID3D11VideoProcessorEnumerator* enumerator,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                               ID3D11VideoProcessorOutputView** view) {
  if (view) *view = nullptr;
  Texture* texture = TextureOf(resource, this);
  if (!texture || !Own<Enumerator>(enumerator, this) || !desc || !view) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& t = texture->surface().desc;
  // Output views need an NV12 texture bound as a render target, mip 0 only.
  if (desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
      t.Format != DXGI_FORMAT_NV12 || (t.BindFlags & D3D11_BIND_RENDER_TARGET) == 0) {
    return E_INVALIDARG;
  }
  return Create(view, [&] { return new OutputView(this, texture, *desc,
                                                  IID_ID3D11VideoProcessorOutputView); });
}

void Context::VideoProcessorSetOutputColorSpace(
    ID3D11VideoProcessor* processor, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) {
  Call call(*this, "VideoProcessorSetOutputColorSpace");
  Processor* own = Own<Processor>(processor, &device_);
  // A null color space, or a processor of another device, is ignored without an error.
  if (own && color_space) own->output_color_space = *color_space;
}

void Context::VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) {
  Call call(*this, "VideoProcessorGetOutputColorSpace");
  Processor* own = Own<Processor>(processor, &device_);
  // When the processor was never set, this returns the zero-initialized color space.
  if (own && color_space) *color_space = own->output_color_space;
}

HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor* processor,
                                   ID3D11VideoProcessorOutputView* view, UINT /*output_frame*/,
                                   UINT stream_count,
                                   const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  Call call(*this, "VideoProcessorBlt");
  Processor* own = Own<Processor>(processor, &device_);
  OutputView* output = Own<OutputView>(view, &device_);
  // Exactly one stream is accepted. The output frame number is not used.
  if (!own || !output || stream_count != 1 || !streams) return E_INVALIDARG;
  const D3D11_VIDEO_PROCESSOR_STREAM& stream = streams[0];
  InputView* input = Own<InputView>(stream.pInputSurface, &device_);
  // The stream must be enabled, write to output 0, and carry no past or future frames.
  if (!stream.Enable || stream.OutputIndex != 0 || stream.PastFrames != 0 ||
      stream.FutureFrames != 0 || !input) {
    return E_INVALIDARG;
  }
  std::shared_ptr<Surface> in = input->texture()->shared_surface();
  std::shared_ptr<Surface> out = output->texture()->shared_surface();
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& cs = own->output_color_space;
  // The zero-initialized default color space passes false for both flags.
  const colour::YuvMatrix matrix = colour::MakeYuvMatrix(cs.YCbCr_Matrix == 1, cs.Nominal_Range == 2);
  // The surfaces are captured as raw pointers taken from the shared pointers handed to the Command
  // along with the work. The scratch is captured as a shared pointer copy.
  auto run = [in = in.get(), out = out.get(), matrix, scratch = own->scratch] {
    const int out_width = static_cast<int>(out->desc.Width);
    const int out_height = static_cast<int>(out->desc.Height);
    // Locks both surfaces together without deadlocking against another command that locks them in
    // the other order.
    std::scoped_lock lock(in->mutex, out->mutex);
    const uint8_t* bgra = in->bytes.data();
    int bgra_pitch = static_cast<int>(in->layout.row_pitch);
    // Scaling happens only when the sizes differ; otherwise the input is converted straight from
    // its own row pitch.
    if (in->desc.Width != out->desc.Width || in->desc.Height != out->desc.Height) {
      const size_t bytes = static_cast<size_t>(out_width) * out_height * 4;
      try {
        // The buffer is resized only when the output size changes, so repeated blits of one size
        // reuse it. Reserving the tables here means the resize inside ScaleBgraBilinear does not
        // allocate, so an allocation failure is caught in this block.
        if (scratch->scaled.size() != bytes) scratch->scaled.resize(bytes);
        scratch->scale_tables.reserve(static_cast<size_t>(out_width) * 3);
      } catch (const std::bad_alloc&) {
        return;  // the target keeps what it held, as after a lost blit
      }
      ScaleBgraBilinear(in->bytes.data(), bgra_pitch, static_cast<int>(in->desc.Width),
                        static_cast<int>(in->desc.Height), scratch->scaled.data(), out_width * 4,
                        out_width, out_height, &scratch->scale_tables);
      bgra = scratch->scaled.data();
      bgra_pitch = out_width * 4;
    }
    // The NV12 luma plane starts at row 0 and the chroma plane at row Height, and both use the
    // surface's row pitch.
    colour::BgraToNv12(bgra, bgra_pitch, out->Row(0), static_cast<int>(out->layout.row_pitch),
                       out->Row(out->desc.Height), static_cast<int>(out->layout.row_pitch),
                       out_width, out_height, matrix);
  };
  // S_OK means only that the blit was recorded. A later failure inside run, such as an allocation
  // failure, is not reported to the caller.
  Record(Command{{in}, {out}, std::move(run)}, "VideoProcessorBlt");
  return S_OK;
}

}  // namespace d3d11sw
