// castvault::RecorderCacheList: the replay cache of encoded packets and the
// clip writers that cut highlight and playback files from it.
//
// Threads:
//  - the encode workers call cacheVideoFrame / cacheAudioFrame (under
//    RecordManager's recording lock);
//  - the control thread calls the start and stop operations, the setters and
//    the destructor;
//  - every clip writer runs on a detached thread of its own.
// Lock: the cache mutex, taken after RecordManager's recording lock. It
// guards the list, m_curPts, this cache's writer list and every writer's
// cursor. Writers hand packets to their muxing thread while holding it (the
// muxing thread's packet mutex comes after it).
//
// Times are packet pts in ms. Offsets of the start operations are relative to
// m_curPts, the pts of the newest cached video packet.
//
// Lifetime: the list, the mutex, the writer list and the logger pointer live
// in a block shared by the cache and by each of its writers, and every writer
// holds its own reference to its muxing thread. A writer may therefore outlive
// the cache (StopWirteThread gave up after 3000 ms): the destructor tells it to
// end and stops it from logging, and it lets go of the block when it ends.
// Each cache has its own writers: a highlight of one cache never extends or
// stops a clip of another.
#pragma once

#include <cstddef>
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
  // `log` (the recording control) must stay valid until the destructor.
  explicit RecorderCacheList(EncodeCommon::ILog* log);
  // Ends the clip writers still running (they never touch a destroyed cache).
  ~RecorderCacheList();
  RecorderCacheList(const RecorderCacheList&) = delete;
  RecorderCacheList& operator=(const RecorderCacheList&) = delete;

  // m_cacheEnabled: packets are cached only while set. Initially clear.
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  // m_capacityMs: how far behind m_curPts entries are kept (60000 initially).
  void SetCapacityMs(int64_t capacity_ms);

  // Appends a video packet (key: 1 key frame, 0 not), makes its pts the new
  // m_curPts and trims the oldest entries. A null packet is ignored.
  void cacheVideoFrame(int key, std::shared_ptr<FramePacket> packet);
  // Appends an audio packet; m_curPts is not moved and nothing is trimmed.
  void cacheAudioFrame(std::shared_ptr<FramePacket> packet);

  // Starts a highlight writer, or extends the running one (its end and exit
  // move to m_curPts + the offsets; the path, muxing thread and parameters of
  // this call are then unused).
  void StartHighlight(const std::wstring& path, int64_t start_offset, int64_t end_offset,
                      int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                      std::shared_ptr<Mp4RecordParams> params);
  // Starts a clip writer: the file at `path` is opened on `mux` now and gets
  // the packets from the first key frame at or after m_curPts + start_offset
  // - 500 up to m_curPts + end_offset + 500. The writer ends once m_curPts has
  // reached m_curPts + exit_offset. An empty cache starts nothing.
  void StartWriteThread(const std::wstring& path, int64_t start_offset, int64_t end_offset,
                        bool extendable, int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                        std::shared_ptr<Mp4RecordParams> params);
  // Ends the writers of one kind (true: highlights, false: playbacks) at the
  // newest cached packet; true when they all ended within 3000 ms. The cache
  // is emptied when no writer of either kind is left.
  bool StopWirteThread(bool extendable);

  // Number of cached entries, video and audio.
  size_t Size() const;
  // m_curPts.
  int64_t CurPts() const;

 private:
  struct CacheEntry;
  struct WriteFileThreadData;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace castvault
