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
// cursor. A writer holds it only to take a batch of at most 64 entries
// (pointer copies) and hands them to its muxing thread without it, so the
// encode workers never wait for a clip's disk. Nothing slow happens under
// it: a clip's file names are found before it is taken, its thread started
// after it is released, and no report or writer's log line reaches the owner
// with it held (log lines go out under a log mutex of their own).
//
// Times are packet pts in ms. Offsets of the start operations are relative to
// m_curPts, the pts of the newest cached video packet.
//
// Clips: a clip starts at the first video key frame of its window; when the
// window has passed without one, at the newest cached key frame before it.
// Its file is opened only once that key frame is known, on a muxing thread
// of the clip's own, so overlapping clips give complete files of their own,
// written as fast as the disk takes them. A clip is written under its
// unfinished name (FilePath.h) and renamed to its path once finished; a
// failed one is removed, so nothing that does not play is left at the path.
// A clip ends once the video reaches its exit time; when the video has
// stopped (no video packet for 1 s) while the stream clock goes on, it ends
// when the stream clock reaches its exit time, with the video it has.
// The muxing thread passed to a start operation is the clip's report sink:
// its m_onDone / m_onError receive the clip's reports (on the clip's muxing
// thread) until the cache is destroyed, and at most 8 clips asked for on one
// such thread run at a time. A clip that would hold no video (nothing cached
// has a key frame for it) or that is refused makes no file: a line is logged
// and m_onError(path, -10) is called, on the writer's thread (on the caller's
// for a refusal: an empty cache, one without video, or too many clips),
// without the cache mutex held.
//
// History: entries older than m_capacityMs behind the newest packet of either
// kind are trimmed as packets arrive, audio included. A packet more than 1 s
// behind the newest of its kind means the stream clock's origin moved (it is
// set again at the first real picture): the newest-audio time starts again
// and entries of the earlier origin are trimmed first. Stopping clip writers
// keeps the history; it is dropped once caching is switched off and no writer
// needs it, and a cache switched on again starts empty (writers still walking
// the earlier stream finish with its entries, which go with the last one).
//
// Lifetime: the list, the mutex, the writer list and the logger pointer live
// in a block shared by the cache and by each of its writers, and every writer
// holds its own references to its muxing threads (its own and its report
// sink). A writer may therefore outlive the cache (StopWirteThread gave up
// after 3000 ms): the destructor tells it to end and stops it from logging
// and from reporting, and it lets go of the block when it ends.
// Each cache has its own writers: a highlight of one cache never extends or
// stops a clip of another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Switching it off drops the history when no writer is active (the last
  // writer drops it otherwise); switching it on starts a fresh history.
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  // m_capacityMs: how far behind m_curPts entries are kept (60000 initially).
  void SetCapacityMs(int64_t capacity_ms);
  // The stream clock now, in the packets' ms; called with the cache mutex
  // held, from writer threads, so it must take no lock of the owner's. Until
  // set, the newest packet of either kind stands for it. Cleared by the
  // destructor.
  void SetStreamClock(std::function<int64_t()> clock);

  // Appends a video packet (key: 1 key frame, 0 not), makes its pts the new
  // m_curPts and trims the oldest entries. A null packet is ignored.
  void cacheVideoFrame(int key, std::shared_ptr<FramePacket> packet);
  // Appends an audio packet and trims the oldest entries; m_curPts is not
  // moved.
  void cacheAudioFrame(std::shared_ptr<FramePacket> packet);

  enum class HighlightStart {
    kStarted,         // a writer for `path` started; its report will come
    kExtended,        // the running highlight grew; nothing is reported for `path`
    kRefused,         // no file; m_onError(path, -10) was called
    kNothingToExtend  // may_start was false and no highlight runs; nothing reported
  };
  // Starts a highlight writer, or extends the running one (its end and exit
  // move to m_curPts + the offsets; the path, muxing thread and parameters of
  // this call are then unused, and *extended_path gets the running clip's
  // path). With may_start false it only extends.
  HighlightStart StartHighlight(const std::wstring& path, int64_t start_offset,
                                int64_t end_offset, int64_t exit_offset,
                                std::shared_ptr<Mp4MuxThread> mux,
                                std::shared_ptr<Mp4RecordParams> params,
                                std::wstring* extended_path = nullptr, bool may_start = true);
  // Starts a clip writer: the file at `path` gets the packets from the first
  // key frame at or after m_curPts + start_offset - 500 up to the picture at
  // m_curPts + end_offset (video shown up to it, and its audio), and is
  // opened once that key frame is found; `mux`
  // receives its reports. The writer ends once m_curPts has reached m_curPts
  // + exit_offset and its file is finished. A cache without video (empty, or
  // only audio since caching started) starts nothing: "CacheList empty" is
  // logged and m_onError(path, -10) called on the calling thread.
  void StartWriteThread(const std::wstring& path, int64_t start_offset, int64_t end_offset,
                        bool extendable, int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                        std::shared_ptr<Mp4RecordParams> params);
  // Ends the writers of one kind (true: highlights, false: playbacks) at the
  // newest cached packet; true when they all ended within 3000 ms. A writer
  // whose file has been reported counts as ended, so the owner's file-done or
  // error callback of a clip may call this and it returns at once. The
  // history stays for later clips (it goes with caching, see SetEnabled).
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
