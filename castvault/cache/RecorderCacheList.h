// castvault::RecorderCacheList: the replay cache of encoded packets and the
// clip writers that cut highlight and playback files from it.
//
// The encode workers call cacheVideoFrame / cacheAudioFrame (under
// RecordManager's recording lock); the control thread calls the start and
// stop operations; every clip writer runs on a detached thread of its own.
// The list, m_curPts, the writer list and the writers' cursors are guarded by
// the cache mutex. Times are packet pts in ms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "castvault/FramePacket.h"
#include "castvault/ILog.h"

namespace castvault {

class Mp4MuxThread;
struct Mp4RecordParams;

class RecorderCacheList {
 public:
  explicit RecorderCacheList(EncodeCommon::ILog* log);
  // Ends the clip writers still running (they never touch a destroyed cache).
  ~RecorderCacheList();
  RecorderCacheList(const RecorderCacheList&) = delete;
  RecorderCacheList& operator=(const RecorderCacheList&) = delete;

  void SetEnabled(bool enabled);  // m_cacheEnabled
  bool IsEnabled() const;
  void SetCapacityMs(int64_t capacity_ms);  // m_capacityMs

  void cacheVideoFrame(int key, std::shared_ptr<FramePacket> packet);
  void cacheAudioFrame(std::shared_ptr<FramePacket> packet);

  // Starts a highlight writer, or extends the running one.
  void StartHighlight(const std::wstring& path, int64_t start_offset, int64_t end_offset,
                      int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                      std::shared_ptr<Mp4RecordParams> params);
  void StartWriteThread(const std::wstring& path, int64_t start_offset, int64_t end_offset,
                        bool extendable, int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                        std::shared_ptr<Mp4RecordParams> params);
  // Ends the writers of one kind; true when they all ended within 3000 ms.
  bool StopWirteThread(bool extendable);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace castvault
