// The texture formats of the software layer, in one table. Internal to
// libcastvault_d3d11.so.
#pragma once

#include "platform/d3d11/D3D11.h"

namespace d3d11sw {

struct FormatInfo {
  DXGI_FORMAT format;
  const char* name;
  UINT luma_bytes_per_pixel;  // bytes per pixel of the first plane
  bool chroma_plane;          // a second, interleaved plane of half height (NV12)
  bool even_size;             // width and height must be even
};

// The entry of a supported format, or null (DXGI_FORMAT_UNKNOWN included).
const FormatInfo* FindFormat(DXGI_FORMAT format);

// Memory layout of one texture: every row of every plane starts at a
// multiple of kRowAlignment, as a driver lays textures out for the GPU; the
// chroma plane follows the luma plane at row_pitch * height.
constexpr UINT kRowAlignment = 256;
struct Layout {
  UINT row_bytes = 0;   // bytes of pixels in one row
  UINT row_pitch = 0;   // row_bytes rounded up to kRowAlignment
  UINT rows = 0;        // rows of all planes
  size_t bytes = 0;     // row_pitch * rows
};
Layout LayoutOf(const FormatInfo& format, UINT width, UINT height);

}  // namespace d3d11sw
