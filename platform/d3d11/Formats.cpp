/*
 * Looks up a texture format in a two-entry table and computes its byte layout, padding each row to
 * kRowAlignment and, for NV12, appending a chroma plane of half the height.
 */
#include "platform/d3d11/Formats.h"

namespace d3d11sw {
namespace {

constexpr FormatInfo kFormats[] = {
    {DXGI_FORMAT_B8G8R8A8_UNORM, "B8G8R8A8_UNORM", 4, false, false},
    {DXGI_FORMAT_NV12, "NV12", 1, true, true},
};

}  // namespace

const FormatInfo* FindFormat(DXGI_FORMAT format) {
  for (const FormatInfo& info : kFormats) {
    if (info.format == format) return &info;
  }
  return nullptr;
}

Layout LayoutOf(const FormatInfo& format, UINT width, UINT height) {
  Layout layout;
  layout.row_bytes = width * format.luma_bytes_per_pixel;
  // For example, B8G8R8A8 at width 100 gives 400 row bytes, rounded up to a row pitch of 512.
  layout.row_pitch = (layout.row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  // Integer division rounds the chroma rows down, so NV12 at height 5 gives 5 + 2 = 7 rows.
  layout.rows = format.chroma_plane ? height + height / 2 : height;
  layout.bytes = static_cast<size_t>(layout.row_pitch) * layout.rows;
  return layout;
}

}  // namespace d3d11sw
