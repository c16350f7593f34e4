// The Windows base types and result codes that the Direct3D 11 and DXGI
// declarations of the software layer use. They are global, as on Windows,
// because the library's GPU code is written against those names; the layer's
// own names live in namespace d3d11sw.
#pragma once

#include <cstdint>

using HRESULT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using HANDLE = uint32_t;  // shared handles are 32-bit values here
using UINT64 = uint64_t;
using SIZE_T = size_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Interface identifiers: one constant per interface (IID_ID3D11Device, ...).
struct IID {
  uint32_t value;
  bool operator==(const IID& other) const { return value == other.value; }
  bool operator!=(const IID& other) const { return value != other.value; }
};
using REFIID = const IID&;

struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
};
