#include "castvault/AudioCacheData.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

AudioCacheData::AudioCacheData() = default;

AudioCacheData::~AudioCacheData() { Clear(); }

void AudioCacheData::SetEnabled(bool enabled) { m_chunksEnabled = enabled; }

void AudioCacheData::SetPaused(bool paused) { m_chunksPaused = paused; }

// A negative size, or a null pointer with a positive size, carries no bytes
// to copy and is ignored. A size of 0 appends an empty chunk (data may then be
// null or a unique pointer, as the C allocator decides).
void AudioCacheData::Push(const void* data, int32_t size, int32_t tag) {
  if (!m_chunksEnabled || m_chunksPaused) return;
  if (size < 0 || (size > 0 && !data)) return;

  std::lock_guard<std::recursive_mutex> lock(m_chunksLock);
  if (m_chunks.size() >= m_chunks.max_size()) throw std::length_error("list too long");
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (!copy && size > 0) throw std::bad_alloc();
  if (size > 0) std::memcpy(copy, data, static_cast<size_t>(size));
  try {
    m_chunks.push_back(AudioChunk{tag, size, copy});
  } catch (...) {
    std::free(copy);
    throw;
  }
}

void AudioCacheData::Clear() {
  std::lock_guard<std::recursive_mutex> lock(m_chunksLock);
  for (AudioChunk& chunk : m_chunks) std::free(chunk.data);
  m_chunks.clear();
}
