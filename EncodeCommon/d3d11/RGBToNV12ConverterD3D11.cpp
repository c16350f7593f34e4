/*
 * Converts BGRA to NV12 on the video processor. Init binds the device, the context and their video
 * interfaces. ConvertRGBToNV12 makes the enumerator and processor on first use, keeps one input
 * view for the current source and a cached output view per destination, then blits one stream.
 * DropVideoObjects discards all of these when the device changes, since they belong to the old
 * device.
 */
#include "EncodeCommon/d3d11/RGBToNV12ConverterD3D11.h"

namespace EncodeCommon {
namespace {

constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr size_t kOutputViewBuckets = 8;

}  // namespace

// Folds in the pointer's low four bytes, lowest first. For 0x12345678, the bytes 0x78, 0x56, 0x34
// and 0x12 are each XORed in and then multiplied by the FNV prime, in that order.
size_t PointerFnv1a::operator()(const void* pointer) const {
  const auto value = reinterpret_cast<uintptr_t>(pointer);
  uint32_t hash = kFnvOffsetBasis;
  for (int i = 0; i < 4; ++i) {
    hash ^= static_cast<uint32_t>((value >> (8 * i)) & 0xFF);
    hash *= kFnvPrime;
  }
  return hash;
}

// Eight buckets with a maximum load of 1.0 hold up to eight output views before the map rehashes.
RGBToNV12ConverterD3D11::RGBToNV12ConverterD3D11() : m_OutputViewCache(kOutputViewBuckets) {
  m_OutputViewCache.max_load_factor(1.0f);
}

void RGBToNV12ConverterD3D11::DropVideoObjects() {
  m_OutputViewCache.clear();
  m_pInputView.Reset();
  // Only a marker of which texture the view was made for; clearing it makes the next conversion
  // build a new input view.
  m_pInputTexture = nullptr;
  m_pProcessor.Reset();
  m_pEnumerator.Reset();
}

bool RGBToNV12ConverterD3D11::Init(ID3D11Device* device, ID3D11DeviceContext* context) {
  if (device != m_pDevice.Get()) {
    // Views and processor belong to the device they were made on.
    DropVideoObjects();
    m_pDevice = ComPtr<ID3D11Device>::Share(device);
  }
  if (context != m_pContext.Get()) m_pContext = ComPtr<ID3D11DeviceContext>::Share(context);
  // Reset before querying, so a failed query leaves the interface null rather than one from the
  // old device.
  m_pVideoDevice.Reset();
  m_pVideoContext.Reset();
  if (!m_pDevice || !m_pContext) return false;
  const bool video_device =
      SUCCEEDED(m_pDevice->QueryInterface(IID_ID3D11VideoDevice, m_pVideoDevice.PutVoid()));
  const bool video_context =
      SUCCEEDED(m_pContext->QueryInterface(IID_ID3D11VideoContext, m_pVideoContext.PutVoid()));
  return video_device && video_context && m_pVideoDevice && m_pVideoContext;
}

HRESULT RGBToNV12ConverterD3D11::ConvertRGBToNV12(ID3D11Texture2D* source,
                                                  ID3D11Texture2D* destination, bool copy_only) {
  if (copy_only) {
    // The copy path touches no video object, so it works with any context Init stored, even when
    // the video queries failed.
    m_pContext->CopyResource(destination, source);
    return S_OK;
  }
  if (!source || !destination) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC in{};
  D3D11_TEXTURE2D_DESC out{};
  source->GetDesc(&in);
  destination->GetDesc(&out);

  // Made once, from the sizes of the first source and destination; later pairs reuse this
  // enumerator and processor.
  if (!m_pProcessor) {
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {1, 1};
    content.InputWidth = in.Width;
    content.InputHeight = in.Height;
    content.OutputFrameRate = {1, 1};
    content.OutputWidth = out.Width;
    content.OutputHeight = out.Height;
    content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
    HRESULT hr = m_pVideoDevice->CreateVideoProcessorEnumerator(&content, m_pEnumerator.Put());
    if (FAILED(hr)) return hr;
    hr = m_pVideoDevice->CreateVideoProcessor(m_pEnumerator.Get(), 0, m_pProcessor.Put());
    if (FAILED(hr)) return hr;
    // Video processing, studio range, BT.709 (bits 7); the input stream keeps
    // its default (full-range RGB).
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE color_space{};
    color_space.Usage = 1;
    color_space.RGB_Range = 1;
    color_space.YCbCr_Matrix = 1;
    color_space.YCbCr_xvYCC = 0;
    color_space.Nominal_Range = 0;
    m_pVideoContext->VideoProcessorSetOutputColorSpace(m_pProcessor.Get(), &color_space);
  }

  // A source other than the last one gets a new view; the old view is released when m_pInputView
  // is replaced.
  if (!m_pInputView || m_pInputTexture != source) {
    const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC view{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
    ComPtr<ID3D11VideoProcessorInputView> made;
    const HRESULT hr = m_pVideoDevice->CreateVideoProcessorInputView(
        source, m_pEnumerator.Get(), &view, made.Put());
    if (FAILED(hr)) return hr;
    m_pInputView = made;
    m_pInputTexture = source;
  }

  auto found = m_OutputViewCache.find(destination);
  if (found == m_OutputViewCache.end()) {
    const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
    ComPtr<ID3D11VideoProcessorOutputView> made;
    const HRESULT hr = m_pVideoDevice->CreateVideoProcessorOutputView(
        destination, m_pEnumerator.Get(), &view, made.Put());
    if (FAILED(hr)) return hr;
    // Stored only after a successful creation, so a failed view is tried again on the next call
    // for that destination.
    found = m_OutputViewCache.emplace(destination, made).first;
  }

  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = 1;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.PastFrames = 0;
  stream.FutureFrames = 0;
  stream.pInputSurface = m_pInputView.Get();
  // One enabled stream, blitted into output frame 0.
  return m_pVideoContext->VideoProcessorBlt(m_pProcessor.Get(), found->second.Get(), 0, 1,
                                            &stream);
}

}  // namespace EncodeCommon
