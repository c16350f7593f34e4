// Forward declarations of the Direct3D 11 interfaces that appear in the host
// interface. On this platform they are provided by the software layer
// (libcastvault_d3d11.so, header "platform/d3d11/D3D11.h").
#pragma once

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
