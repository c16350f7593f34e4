// AudioCacheData: a thread-safe queue of raw audio chunks that the host
// reaches through RecordManager::getAudioCacheData().
//
// The host compiles against this layout: the order of the virtual operations
// and of the fields is part of the interface. Push() copies the bytes and
// drops them while the cache is disabled or paused. The host reads chunks out
// of m_chunks while holding m_chunksLock. The library itself only enables,
// disables, pauses and clears it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "castvault/Export.h"

struct AudioChunk {
  int32_t tag;    // third argument of Push, passed on unchanged
  int32_t size;   // bytes
  uint8_t* data;  // malloc'ed copy, owned by the chunk
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CASTVAULT_API AudioCacheData {
 public:
  AudioCacheData();
  ~AudioCacheData();  // frees every remaining chunk
  AudioCacheData(const AudioCacheData&) = delete;
  AudioCacheData& operator=(const AudioCacheData&) = delete;

  virtual void SetEnabled(bool enabled);
  // Appends a copy of `size` bytes when enabled and not paused. Throws
  // std::length_error("list too long") if the list cannot grow.
  virtual void Push(const void* data, int32_t size, int32_t tag);
  virtual void Clear();

  // Set by the recording control's pause, cleared by its resume.
  void SetPaused(bool paused);

  std::list<AudioChunk> m_chunks;          // guarded by m_chunksLock
  std::recursive_mutex m_chunksLock;
  std::atomic<bool> m_chunksEnabled{false};
  std::atomic<bool> m_chunksPaused{false};
};
#pragma GCC diagnostic pop
