/*
 * Open counts a picture, opens a handle on its first use, and stamps the handle's entry with the
 * picture count; Trim then evicts idle and excess entries.
 */
#include "EncodeCommon/d3d11/SharedTextureCache.h"

namespace EncodeCommon {

ID3D11Texture2D* SharedTextureCache::Open(ID3D11Device* device, uint32_t handle) {
  // Counted before the checks, so refused pictures also age the entries.
  ++m_pictures;
  if (handle == 0 || !device) return nullptr;
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) {
    auto opened = std::make_shared<GSTexture2D>(device);
    if (!opened->OpenSharedHandle(handle) || !opened->texture()) return nullptr;
    it = m_entries.emplace(handle, Entry{std::move(opened), 0}).first;
  }
  it->second.last_picture = m_pictures;
  ID3D11Texture2D* texture = it->second.texture->texture();
  Trim();
  return texture;
}

void SharedTextureCache::Trim() {
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    // With 400 pictures counted, an entry last used at picture 99 (age 301) is closed, and one
    // used at picture 100 (age 300) stays.
    if (m_pictures - it->second.last_picture > kIdlePictures) {
      it = m_entries.erase(it);
    } else {
      ++it;
    }
  }
  while (m_entries.size() > kMaxEntries) {
    // The map is ordered by handle, not by use, so finding the oldest entry takes a full scan.
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->second.last_picture < oldest->second.last_picture) oldest = it;
    }
    m_entries.erase(oldest);
  }
}

void SharedTextureCache::Clear() {
  m_entries.clear();
  m_pictures = 0;
}

}  // namespace EncodeCommon
