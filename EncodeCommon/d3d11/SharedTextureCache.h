// SharedTextureCache: the host's textures an encoder opened by shared handle
// on its own device, kept per handle so that each picture does not open its
// texture again.
//
// Bounded: a handle that was not pushed during the last kIdlePictures
// pictures is closed (a host that replaced its textures, on a resize or a
// device change, does not leave every old one open for the session's life),
// and beyond kMaxEntries handles the one used longest ago is closed. A
// handle that does not open is not remembered: the next picture with it
// tries again.
//
// Used by one thread at a time (the encoder's); Clear() on StopEncode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "EncodeCommon/d3d11/GSTexture2D.h"

namespace EncodeCommon {

class SharedTextureCache {
 public:
  static constexpr uint64_t kIdlePictures = 300;
  static constexpr size_t kMaxEntries = 16;

  // The texture `handle` names, opened on `device` at its first use; null
  // for a zero handle or one that does not open. Counts one picture.
  ID3D11Texture2D* Open(ID3D11Device* device, uint32_t handle);
  void Clear();
  size_t size() const { return m_entries.size(); }

 private:
  struct Entry {
    std::shared_ptr<GSTexture2D> texture;
    uint64_t last_picture = 0;
  };
  // Closes what was idle too long, and the oldest beyond kMaxEntries.
  void Trim();

  std::map<uint32_t, Entry> m_entries;
  uint64_t m_pictures = 0;  // calls of Open so far
};

}  // namespace EncodeCommon
