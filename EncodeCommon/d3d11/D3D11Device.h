// CreateD3D11Device: a Direct3D 11 device and immediate context of the
// encoder's own, on the adapter a GPU encoder should use.
//
// Any thread; it touches no shared state of its own.
#pragma once

#include <utility>

#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {

using d3d11sw::ComPtr;

// With `host_device`, the adapter is the host device's own, found among the
// enumerated adapters by its LUID: the host's shared handles open only on a
// device of the adapter that made them, so an encoder beside the host's GPU
// (an AMD APU next to an NVIDIA card, NVIDIA next to an Intel Arc) must not
// take the preferred adapter instead. When the host's adapter cannot be told
// or is not among the qualifying adapters, or without `host_device`, the
// rules below choose.
//
// The adapter: enumerated in high-performance order when the DXGI factory
// offers IDXGIFactory6, else in EnumAdapters order; an adapter qualifies when
// a test device at feature level 11_0 can be made on it and its description
// is not "NVIDIA PerfHUD" (any case). The first qualifying adapter that is
// not integrated Intel (vendor 0x8086 without a non-zero non-local budget
// reported by IDXGIAdapter3) wins, else the first qualifying one. The device
// is made on that adapter, or, with none or with the Microsoft software
// adapter (0x1414), with the hardware driver type and no adapter.
//
// Returns (immediate context, device); both null when no device was made.
std::pair<ComPtr<ID3D11DeviceContext>, ComPtr<ID3D11Device>> CreateD3D11Device(
    ID3D11Device* host_device = nullptr);

// The LUID of the adapter `device` was made on; false when it cannot be
// told.
bool AdapterLuidOf(ID3D11Device* device, LUID* luid);

}  // namespace EncodeCommon
