// RGBToNV12ConverterD3D11: converts BGRA textures to NV12 on the Direct3D 11
// video processor (BT.709, limited range), with a plain copy mode beside it.
//
// Made through std::make_shared; used by the owning encoder's thread only.
// Init first; processor, enumerator and input view are made on the first
// conversion and reused; one output view is kept per destination texture.
// A call that needs an interface the converter does not hold (a conversion
// before a successful Init, a copy with no context) throws
// std::runtime_error("null com ptr").
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {

using d3d11sw::ComPtr;

// 32-bit FNV-1a over the four low bytes of a pointer value, lowest first.
struct PointerFnv1a {
  size_t operator()(const void* pointer) const;
};

class RGBToNV12ConverterD3D11 {
 public:
  RGBToNV12ConverterD3D11();
  RGBToNV12ConverterD3D11(const RGBToNV12ConverterD3D11&) = delete;
  RGBToNV12ConverterD3D11& operator=(const RGBToNV12ConverterD3D11&) = delete;

  // Holds `device` and `context` (the same objects again change nothing; a
  // different device drops the video objects made on the old one) and
  // queries their video device and video context. True when both queries
  // succeed. Callers log their own line when it returns false.
  bool Init(ID3D11Device* device, ID3D11DeviceContext* context);

  // copy_only: CopyResource from source to destination (same format and
  // size), S_OK. Otherwise `source` is a BGRA texture of the device and
  // `destination` an NV12 render-target texture of it; returns the failing
  // HRESULT of a creation, else that of the blit.
  HRESULT ConvertRGBToNV12(ID3D11Texture2D* source, ID3D11Texture2D* destination,
                           bool copy_only);

  // The context the converter copies with; callers copy with it too.
  ID3D11DeviceContext* context() const { return m_pContext.Get(); }

 private:
  using OutputViewCache = std::unordered_map<ID3D11Texture2D*,
                                             ComPtr<ID3D11VideoProcessorOutputView>, PointerFnv1a>;

  void DropVideoObjects();

  ComPtr<ID3D11Device> m_pDevice;
  ComPtr<ID3D11DeviceContext> m_pContext;
  ComPtr<ID3D11VideoDevice> m_pVideoDevice;
  ComPtr<ID3D11VideoContext> m_pVideoContext;
  ComPtr<ID3D11VideoProcessor> m_pProcessor;
  ComPtr<ID3D11VideoProcessorInputView> m_pInputView;
  ComPtr<ID3D11VideoProcessorEnumerator> m_pEnumerator;
  OutputViewCache m_OutputViewCache;
  // The texture m_pInputView was made for; a different source gets a new
  // view, so that every conversion reads the texture it was given. Not
  // counted: the view holds the texture.
  ID3D11Texture2D* m_pInputTexture = nullptr;
};

}  // namespace EncodeCommon
