#include "castvault/cache/RecorderCacheList.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "castvault/mp4/Mp4MuxThread.h"
#include "castvault/mp4/VideoRecorder.h"
#include "platform/Platform.h"

namespace castvault {

namespace {

constexpr int64_t kDefaultCapacityMs = 60000;
// Trimming keeps at least this many entries.
constexpr size_t kMinEntriesToTrim = 6;
// A new clip starts this much before its start offset and ends this much
// after its end offset.
constexpr int64_t kClipMarginMs = 500;
constexpr int64_t kStopTimeoutMs = 3000;
constexpr int64_t kStopPollMs = 2;
// Writer polls: after each entry, while past its end, while searching for its
// start key frame.
constexpr int64_t kWritePollMs = 2;
constexpr int64_t kPastEndPollMs = 5;
constexpr int64_t kSearchPollMs = 50;

constexpr int32_t kVideo = 0;
constexpr int32_t kAudio = 1;

}  // namespace

struct RecorderCacheList::CacheEntry {
  std::shared_ptr<FramePacket> packet;
  CacheEntry* next = nullptr;  // the entry added after this one; null for the newest
  int32_t type = kVideo;       // 0 video, 1 audio
  int32_t isKey = 0;           // video: 1 key frame, 0 not; audio: -1
};

// The state a cache shares with its writers. Held by the cache and by every
// writer, so that a writer the owner gave up on never reaches freed memory.
struct RecorderCacheList::Shared {
  std::mutex m_cacheMutex;
  std::atomic<bool> m_cacheEnabled{false};
  std::atomic<int64_t> m_capacityMs{kDefaultCapacityMs};
  // Cleared by ~RecorderCacheList: the logger (the recording control) may be
  // gone after that. Read and used only under m_cacheMutex.
  EncodeCommon::ILog* m_cacheLog = nullptr;        // guarded by m_cacheMutex
  std::list<CacheEntry> m_entries;                 // guarded by m_cacheMutex; oldest first
  int64_t m_curPts = 0;                            // guarded by m_cacheMutex
  // The active writers of this cache.
  std::list<std::shared_ptr<WriteFileThreadData>> g_writers;  // guarded by m_cacheMutex
  // Set by ~RecorderCacheList: writers end at their next poll.
  bool m_closed = false;                           // guarded by m_cacheMutex

  // All of these run with m_cacheMutex held.
  void Append(std::shared_ptr<FramePacket> packet, int32_t type, int32_t is_key);
  void Trim();
  // The oldest video key frame with pts >= start_ms, or null.
  CacheEntry* FindStartKey(int64_t start_ms);
  static void StartWriter(const std::shared_ptr<Shared>& shared, const std::wstring& path,
                          int64_t start_offset, int64_t end_offset, bool extendable,
                          int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                          std::shared_ptr<Mp4RecordParams> params);
  // Moves the end of a writer to the newest cached packet and lets it exit.
  void CutWriter(WriteFileThreadData& writer);
};

// One clip being written: walks the cache from its start key frame and hands
// the entries through its recorder to its muxing thread. Held by its thread
// and by its cache's writer list; destroying it finishes the file.
struct RecorderCacheList::WriteFileThreadData {
  WriteFileThreadData(std::shared_ptr<Shared> shared, std::wstring file_path, bool is_extendable,
                      std::shared_ptr<Mp4MuxThread> mux_thread)
      : extendable(is_extendable),
        recorder(std::make_unique<VideoRecorder>()),
        cache(std::move(shared)),
        mux(std::move(mux_thread)),
        path(std::move(file_path)) {}
  // Queues the end of the file: the muxing thread closes it after the packets
  // queued before.
  ~WriteFileThreadData() {
    if (mux) mux->Stop(path);
  }
  WriteFileThreadData(const WriteFileThreadData&) = delete;
  WriteFileThreadData& operator=(const WriteFileThreadData&) = delete;

  // The writer thread's body.
  static void WriteFileRun(std::shared_ptr<WriteFileThreadData> self);
  // Writes until the writer is done. Called and returns with `lock` (the
  // cache mutex) held; releases it only to sleep.
  void WriteFile(std::unique_lock<std::mutex>& lock);

  // Changed by an extension or a stop request while the writer runs.
  std::atomic<int64_t> startMs{0};  // first key frame with pts >= this starts the clip
  std::atomic<int64_t> endMs{0};    // entries with pts below this are written
  std::atomic<int64_t> exitMs{0};   // done once m_curPts >= this and the cursor is past endMs
  const bool extendable;            // highlight (true) or playback (false)
  CacheEntry* cursor = nullptr;     // next entry to write; guarded by the cache mutex
  const std::unique_ptr<VideoRecorder> recorder;  // used on the writer thread only
  const std::shared_ptr<Shared> cache;
  const std::shared_ptr<Mp4MuxThread> mux;
  const std::wstring path;
};

void RecorderCacheList::Shared::Append(std::shared_ptr<FramePacket> packet, int32_t type,
                                       int32_t is_key) {
  CacheEntry* previous = m_entries.empty() ? nullptr : &m_entries.back();
  m_entries.push_back(CacheEntry{std::move(packet), nullptr, type, is_key});
  if (previous) previous->next = &m_entries.back();
}

void RecorderCacheList::Shared::Trim() {
  while (m_entries.size() >= kMinEntriesToTrim) {
    const CacheEntry& oldest = m_entries.front();
    // An entry exactly m_capacityMs behind m_curPts stays.
    if (oldest.packet->pts >= m_curPts - m_capacityMs.load()) return;
    // A writer's cursor at the oldest entry or the one after it keeps both:
    // the entry a writer is about to write and the one before it never go.
    for (const auto& writer : g_writers) {
      if (writer->cursor && (writer->cursor == &oldest || writer->cursor == oldest.next)) return;
    }
    m_entries.pop_front();
  }
}

RecorderCacheList::CacheEntry* RecorderCacheList::Shared::FindStartKey(int64_t start_ms) {
  for (CacheEntry& entry : m_entries) {
    if (entry.type == kVideo && entry.isKey == 1 && entry.packet->pts >= start_ms) return &entry;
  }
  return nullptr;
}

void RecorderCacheList::Shared::CutWriter(WriteFileThreadData& writer) {
  // Exit at once (0, or the clock itself should it stand below 0).
  writer.exitMs = std::min<int64_t>(0, m_curPts);
  if (writer.endMs > m_curPts) writer.endMs = m_curPts - 1;
}

void RecorderCacheList::Shared::StartWriter(const std::shared_ptr<Shared>& shared,
                                            const std::wstring& path, int64_t start_offset,
                                            int64_t end_offset, bool extendable,
                                            int64_t exit_offset, std::shared_ptr<Mp4MuxThread> mux,
                                            std::shared_ptr<Mp4RecordParams> params) {
  Shared& self = *shared;
  if (self.m_entries.empty()) {
    if (self.m_cacheLog) self.m_cacheLog->Log(3, "CacheList empty");
    return;
  }
  auto writer = std::make_shared<WriteFileThreadData>(shared, path, extendable, mux);
  if (mux) writer->recorder->Start(path.c_str(), std::move(params), mux);  // opens the file
  writer->startMs = self.m_curPts + start_offset - kClipMarginMs;
  writer->endMs = self.m_curPts + end_offset + kClipMarginMs;
  writer->exitMs = self.m_curPts + exit_offset;
  writer->cursor = self.FindStartKey(writer->startMs);
  self.g_writers.push_back(writer);
  if (self.m_cacheLog) {
    self.m_cacheLog->Log(3, "CacheList size=%d cur=%" PRId64 " start=%" PRId64 " end=%" PRId64,
                         static_cast<int>(self.m_entries.size()), self.m_curPts,
                         writer->startMs.load(), writer->endMs.load());
  }
  try {
    std::thread(&WriteFileThreadData::WriteFileRun, writer).detach();
  } catch (const std::system_error& error) {
    // No thread: the clip is dropped and its file finished at once.
    self.g_writers.remove(writer);
    if (self.m_cacheLog) {
      self.m_cacheLog->Log(4, "RecorderCacheList::StartWriteThread thread failed:%s", error.what());
    }
  }
}

void RecorderCacheList::WriteFileThreadData::WriteFileRun(std::shared_ptr<WriteFileThreadData> self) {
  // Keeps the shared block, and with it the mutex locked below, alive until
  // after the unlock, whatever happened to the cache meanwhile.
  const std::shared_ptr<Shared> shared = self->cache;
  const std::string path_utf8 = platform::WideToUtf8(self->path);
  std::unique_lock<std::mutex> lock(shared->m_cacheMutex);
  if (shared->m_cacheLog) shared->m_cacheLog->Log(3, "===In WriteFileThread===[%s]", path_utf8.c_str());
  self->WriteFile(lock);
  if (shared->m_cacheLog) {
    shared->m_cacheLog->Log(3, "===WriteFileThreadData WriteFileRun() Exit[%s]===", path_utf8.c_str());
  }
  // Leaving the writer list and letting go of the writer happen in the same
  // locked section in which it decided to end: a highlight request cannot
  // extend a writer that no longer writes, and the stop of this file reaches
  // the muxing thread before the start of a later clip on it.
  shared->g_writers.remove(self);
  self.reset();
}

void RecorderCacheList::WriteFileThreadData::WriteFile(std::unique_lock<std::mutex>& lock) {
  Shared& shared = *cache;
  for (;;) {
    if (shared.m_closed) return;
    int64_t sleep_ms;
    if (cursor) {
      if (cursor->packet->pts < endMs) {
        // The two newest entries are never taken while the stream still
        // feeds the cache. Once caching is off nothing follows them: the
        // writer takes them too and ends after the newest.
        const bool fed = shared.m_cacheEnabled;
        if (!fed || (cursor->next && cursor->next->next)) {
          if (cursor->type == kAudio) {
            recorder->WriteAudio(cursor->packet, mux);
          } else {
            recorder->WriteVideo(cursor->isKey, cursor->packet, mux);
          }
          if (!cursor->next) return;
          cursor = cursor->next;
        }
        sleep_ms = kWritePollMs;
      } else {
        // Past the end: wait for the exit time (an extension may still move
        // the end). With the encoders stopped this waits until teardown.
        if (exitMs <= shared.m_curPts) return;
        sleep_ms = kPastEndPollMs;
      }
    } else {
      cursor = shared.FindStartKey(startMs);
      // No key frame came in the whole window (or the writer was cut while
      // searching): there is nothing to write, the clip is over.
      if (!cursor && endMs <= shared.m_curPts && exitMs <= shared.m_curPts) return;
      sleep_ms = kSearchPollMs;
    }
    lock.unlock();
    platform::SleepMs(sleep_ms);
    lock.lock();
  }
}

RecorderCacheList::RecorderCacheList(EncodeCommon::ILog* log) : shared_(std::make_shared<Shared>()) {
  shared_->m_cacheLog = log;
}

RecorderCacheList::~RecorderCacheList() {
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  shared_->m_cacheEnabled = false;
  shared_->m_cacheLog = nullptr;
  shared_->m_closed = true;
  for (const auto& writer : shared_->g_writers) shared_->CutWriter(*writer);
  // The block, with the cached packets, goes when the last writer lets go.
}

void RecorderCacheList::SetEnabled(bool enabled) { shared_->m_cacheEnabled = enabled; }

bool RecorderCacheList::IsEnabled() const { return shared_->m_cacheEnabled; }

void RecorderCacheList::SetCapacityMs(int64_t capacity_ms) { shared_->m_capacityMs = capacity_ms; }

void RecorderCacheList::cacheVideoFrame(int key, std::shared_ptr<FramePacket> packet) {
  if (!packet || !shared_->m_cacheEnabled) return;
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
  shared.m_curPts = packet->pts;
  if ((packet->dts <= 0 || packet->pts <= 0) && shared.m_cacheLog) {
    shared.m_cacheLog->Log(3,
                           "RecorderCacheList::cacheVideoFrame dts and pts error:[dts:%" PRId64
                           " pts:%" PRId64 "]",
                           packet->dts, packet->pts);
  }
  shared.Append(std::move(packet), kVideo, key == 1 ? 1 : 0);
  shared.Trim();
}

void RecorderCacheList::cacheAudioFrame(std::shared_ptr<FramePacket> packet) {
  if (!packet || !shared_->m_cacheEnabled) return;
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  shared_->Append(std::move(packet), kAudio, -1);
}

void RecorderCacheList::StartHighlight(const std::wstring& path, int64_t start_offset,
                                       int64_t end_offset, int64_t exit_offset,
                                       std::shared_ptr<Mp4MuxThread> mux,
                                       std::shared_ptr<Mp4RecordParams> params) {
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
  for (const auto& writer : shared.g_writers) {
    if (writer->extendable) {
      // No margins here: the running clip grows to exactly these times.
      writer->endMs = shared.m_curPts + end_offset;
      writer->exitMs = shared.m_curPts + exit_offset;
      return;
    }
  }
  Shared::StartWriter(shared_, path, start_offset, end_offset, /*extendable=*/true, exit_offset,
                      std::move(mux), std::move(params));
}

void RecorderCacheList::StartWriteThread(const std::wstring& path, int64_t start_offset,
                                         int64_t end_offset, bool extendable, int64_t exit_offset,
                                         std::shared_ptr<Mp4MuxThread> mux,
                                         std::shared_ptr<Mp4RecordParams> params) {
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  Shared::StartWriter(shared_, path, start_offset, end_offset, extendable, exit_offset,
                      std::move(mux), std::move(params));
}

bool RecorderCacheList::StopWirteThread(bool extendable) {
  Shared& shared = *shared_;
  {
    // The request is logged in the same locked section that cuts the
    // writers, so nothing is cached between the two.
    std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
    if (shared.m_cacheLog) {
      shared.m_cacheLog->Log(3, "RecorderCacheList::StopWirteThread Extendable %d RecordToNow %d",
                             extendable ? 1 : 0, 1);
    }
    for (const auto& writer : shared.g_writers) {
      if (writer->extendable == extendable) shared.CutWriter(*writer);
    }
  }
  const int64_t deadline_ms = platform::now_ms() + kStopTimeoutMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
      bool running = false;
      for (const auto& writer : shared.g_writers) running = running || writer->extendable == extendable;
      if (!running) {
        if (shared.g_writers.empty()) shared.m_entries.clear();
        if (shared.m_cacheLog) shared.m_cacheLog->Log(3, "RecorderCacheList::StopWirteThread=====End=====");
        return true;
      }
    }
    if (platform::now_ms() >= deadline_ms) return false;
    platform::SleepMs(kStopPollMs);
  }
}

size_t RecorderCacheList::Size() const {
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  return shared_->m_entries.size();
}

int64_t RecorderCacheList::CurPts() const {
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  return shared_->m_curPts;
}

}  // namespace castvault
