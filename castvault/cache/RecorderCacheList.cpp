#include "cache/RecorderCacheList.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Mp4RecordParams.h"
#include "cache/FilePath.h"
#include "media/LogLine.h"
#include "mp4/Mp4MuxThread.h"
#include "mp4/VideoRecorder.h"
#include "platform/FileLayer.h"
#include "platform/Platform.h"

namespace castvault {

namespace {

constexpr int64_t kDefaultCapacityMs = 60000;
// Trimming keeps at least this many entries.
constexpr size_t kMinEntriesToTrim = 6;
// A new clip looks for its start key frame from this much before its start
// offset on. Its end has no margin: the picture at its end offset is its
// last, and a margin past it would only be waited for.
constexpr int64_t kClipMarginMs = 500;
constexpr int64_t kStopTimeoutMs = 3000;
constexpr int64_t kStopPollMs = 2;
// Writer polls: waiting for newer entries, while past its end, while
// searching for its start key frame.
constexpr int64_t kWritePollMs = 2;
constexpr int64_t kPastEndPollMs = 5;
constexpr int64_t kSearchPollMs = 50;
// A writer with a backlog takes at most this many entries per turn of the
// cache mutex and hands them to its muxing thread without it, so the picture
// thread appending meanwhile waits for a few pointer copies at most.
constexpr size_t kEntriesPerBatch = 64;
// Video that has not moved for this long while the stream clock goes on has
// stopped (the host stopped pushing, or the encoder failed): a clip then ends
// at its end time on the stream clock with the video it has. Encoders trail
// the clock by a few pictures, far less than this.
constexpr int64_t kStalledVideoMs = 1000;
// A packet this far behind the newest of its kind starts a new clock: the
// stream's origin moved (it is set again at the first real picture).
constexpr int64_t kOriginJumpMs = 1000;
// Clip writers of one kind (one owner's muxing thread) alive at a time; a
// request beyond this makes no file.
constexpr size_t kMaxWritersPerMux = 8;
// How long a writer waits for its own muxing thread to finish its file.
constexpr int64_t kFileEndTimeoutMs = 10000;
constexpr int kErrorWriteFile = -10;

constexpr int32_t kVideo = 0;
constexpr int32_t kAudio = 1;

// A log line made under m_cacheMutex and delivered after it is released.
struct LogNote {
  int level = 0;  // 0: nothing to log
  std::string text;

  void Set(int line_level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    text = FormatLogLineV(format, args);
    va_end(args);
    level = line_level;
  }
};

}  // namespace

struct RecorderCacheList::CacheEntry {
  std::shared_ptr<FramePacket> packet;
  CacheEntry* next = nullptr;  // the entry added after this one; null for the newest
  int32_t type = kVideo;       // 0 video, 1 audio
  int32_t isKey = 0;           // video: 1 key frame, 0 not; audio: -1
  uint64_t epoch = 0;          // the stream clock it was stamped on (Shared::m_epoch)
};

// The state a cache shares with its writers. Held by the cache and by every
// writer, so that a writer the owner gave up on never reaches freed memory.
struct RecorderCacheList::Shared {
  std::mutex m_cacheMutex;
  std::atomic<bool> m_cacheEnabled{false};
  std::atomic<int64_t> m_capacityMs{kDefaultCapacityMs};
  // Cleared by ~RecorderCacheList: the logger (the recording control) may be
  // gone after that. Lines go out under m_logMutex alone, so that a slow log
  // sink never holds up the picture thread waiting for m_cacheMutex; taken
  // after m_cacheMutex when both are held, never before it.
  std::mutex m_logMutex;
  EncodeCommon::ILog* m_cacheLog = nullptr;        // guarded by m_logMutex
  std::list<CacheEntry> m_entries;                 // guarded by m_cacheMutex; oldest first
  // Entries of an earlier stream that writers still walk when caching is
  // switched on again (a stop request gave up on them): kept apart from the
  // new stream's, released with the last writer.
  std::list<CacheEntry> m_retired;                 // guarded by m_cacheMutex
  // Counts the times caching was switched on; a writer of an earlier count
  // walks m_retired and is no longer fed.
  uint64_t m_generation = 0;                       // guarded by m_cacheMutex
  int64_t m_curPts = 0;                            // guarded by m_cacheMutex
  // pts of the newest cached audio packet (INT64_MIN: none since the last
  // clear). Trimming goes by the newer of it and m_curPts, so the cache stays
  // bounded when only audio arrives.
  int64_t m_newestAudioPts = INT64_MIN;            // guarded by m_cacheMutex
  // A video packet was cached since the last clear.
  bool m_hasVideo = false;                         // guarded by m_cacheMutex
  // now_ms when the newest video packet was cached.
  int64_t m_lastVideoWallMs = 0;                   // guarded by m_cacheMutex
  // Counts the moves of the stream clock's origin; entries stamped before the
  // last move are the oldest and go first.
  uint64_t m_epoch = 0;                            // guarded by m_cacheMutex
  // The stream clock now (SetStreamClock); cleared by ~RecorderCacheList.
  std::function<int64_t()> m_clock;                // guarded by m_cacheMutex
  // The active writers of this cache.
  std::list<std::shared_ptr<WriteFileThreadData>> g_writers;  // guarded by m_cacheMutex
  // Set by ~RecorderCacheList: writers end at their next poll.
  bool m_closed = false;                           // guarded by m_cacheMutex

  // One log line, through m_logMutex; with or without m_cacheMutex held.
  void Log(int level, const char* format, ...);
  void Log(const LogNote& note) {
    if (note.level != 0) Log(note.level, "%s", note.text.c_str());
  }

  // All of these run with m_cacheMutex held.
  void Append(std::shared_ptr<FramePacket> packet, int32_t type, int32_t is_key);
  void Trim();
  // Drops the current stream's entries (no writer may walk them) and
  // restarts the clocks.
  void Clear();
  // With no writer left, earlier streams' entries go, and the history too
  // while caching is off: moved into *dropped, which the caller releases
  // after unlocking, so the packets are not freed under m_cacheMutex.
  void ClearIfUnused(std::list<CacheEntry>* dropped);
  // The oldest video key frame with start_ms <= pts < end_ms, or null.
  CacheEntry* FindStartKey(std::list<CacheEntry>& entries, int64_t start_ms, int64_t end_ms);
  // The newest video key frame with pts < before_ms, or null.
  CacheEntry* FindKeyBefore(std::list<CacheEntry>& entries, int64_t before_ms);
  // Where a clip starting at the key frame `key` begins to walk: the audio
  // of the key frame's moment came before it (the encoder hands a picture
  // over later than its audio), so the walk begins at the first audio entry
  // before the key frame with a pts from the key frame's on; `key` itself
  // when there is none, null for a null key. The recorder is told to start
  // at `key`, not at an earlier key frame the walk passes.
  static CacheEntry* WithItsAudio(std::list<CacheEntry>& entries, CacheEntry* key,
                                  VideoRecorder& recorder);
  // Lists `writer` (made by the caller without the mutex) with its window
  // set from the offsets, or refuses it: false when the request makes no
  // file and must be reported (after m_cacheMutex is released) as a failed
  // file. A listed writer's thread is started by LaunchWriter.
  // *note gets the line to log once the mutex is released.
  bool ListWriter(const std::shared_ptr<WriteFileThreadData>& writer, int64_t start_offset,
                  int64_t end_offset, int64_t exit_offset, LogNote* note);
  // Starts the thread of a writer that ListWriter listed; called without
  // m_cacheMutex. False (the writer is unlisted again) when no thread could
  // be made: the request made no file and must be reported.
  static bool LaunchWriter(const std::shared_ptr<Shared>& shared,
                           const std::shared_ptr<WriteFileThreadData>& writer);
  // Moves the end of a writer to the newest cached packet and lets it exit.
  void CutWriter(WriteFileThreadData& writer);
  // The stream clock now: the owner's clock when set, otherwise the newest
  // packet of either kind.
  int64_t StreamNowMs() const;
  // True once `time_ms` has passed: the video has reached it, or the video
  // has stopped and the stream clock has reached it.
  bool Passed(int64_t time_ms) const { return m_curPts >= time_ms || PassedWithoutVideo(time_ms); }
  // True when the video has stopped and the stream clock has reached
  // `time_ms`: no packet before it is to be waited for.
  bool PassedWithoutVideo(int64_t time_ms) const;
  // The stream's clock origin moved: what is cached so far is older than
  // anything that follows.
  void OriginMoved();
};

namespace {

// The samples of `span_ms` of the stream, a quarter more for pictures that
// come faster than the configured rate. At most 16384 (a room of about
// 1 MiB, some 2.5 minutes of 30 fps video with 44.1 kHz audio): a longer
// clip, or a highlight stopped long before its end, would otherwise carry
// megabytes of unused room; a clip that outgrows its room is moved as before.
int64_t ExpectedSamples(int64_t span_ms, const Mp4RecordParams& params) {
  constexpr double kMostSamples = 16384;
  if (span_ms <= 0) return 0;
  const double per_second = std::max(params.fps, 1.0) + std::max(params.sample_rate, 0.0) / 1024.0;
  const double samples = static_cast<double>(span_ms) / 1000.0 * per_second * 1.25 + 16;
  return static_cast<int64_t>(std::min(samples, kMostSamples));
}

// Tells the owner of a muxing thread that a clip made no file, the way the
// thread reports a file it could not write. Called without m_cacheMutex.
void ReportNoFile(const std::shared_ptr<Mp4MuxThread>& owner, const std::wstring& path) {
  if (owner && owner->m_onError) owner->m_onError(path, kErrorWriteFile);
}

// The reports of one clip's own muxing thread, handed on to the sinks of the
// muxing thread the clip was asked for (its owner's callbacks), until the
// cache is destroyed. The clip is written under its unfinished name: a
// finished file is renamed to the clip's path before it is reported done, a
// failed one removed before its error is reported. Also tells the writer when
// its file has ended.
class ClipReports {
 public:
  ClipReports(std::shared_ptr<Mp4MuxThread> owner, std::wstring path)
      : m_owner(std::move(owner)),
        m_path(std::move(path)),
        m_unfinished(ClipWritePath(m_path, &m_final)) {}

  // The name the file is written under.
  const std::wstring& unfinished() const { return m_unfinished; }

  // On the clip's muxing thread (or the writer's, for a clip without video).
  void Done(const std::wstring&) {
    const std::string from = platform::WideToUtf8(m_unfinished);
    // The writer has synced the file; its name is made durable (the folder
    // synced) before the owner hears of it.
    if (m_unfinished != m_final && !platform::Files().Rename(from, platform::WideToUtf8(m_final))) {
      platform::Files().Remove(from);
      Deliver(nullptr, kErrorWriteFile);
    } else {
      std::string error;
      if (m_unfinished != m_final) platform::SyncParentDirectory(platform::WideToUtf8(m_final), &error);
      Deliver(&m_owner->m_onDone, 0);
    }
    MarkEnded();
  }
  void Error(const std::wstring&, int code) {
    // What could not be finished does not play: nothing is left of it.
    if (m_unfinished != m_final) platform::Files().Remove(platform::WideToUtf8(m_unfinished));
    Deliver(nullptr, code);
    MarkEnded();
  }
  // True on the thread delivering the file's report, inside the owner's
  // callback.
  bool ReportingOnThisThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_reportingThread == std::this_thread::get_id();
  }
  // Nothing reaches the owner after this returns (it waits for a report
  // being delivered). Called by the cache's destructor.
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(m_delivery);
    m_attached = false;
  }
  // True once the file was finished or failed, false after `timeout_ms`.
  bool WaitEnded(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(m_endMutex);
    return m_endCv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_ended; });
  }
  const std::shared_ptr<Mp4MuxThread>& owner() const { return m_owner; }

 private:
  // Done when `done` is given, otherwise the error `code`.
  void Deliver(const std::function<void(const std::wstring&)>* done, int code) {
    std::lock_guard<std::recursive_mutex> lock(m_delivery);
    if (!m_attached || !m_owner) return;
    struct Reporting {
      ClipReports& reports;
      explicit Reporting(ClipReports& r) : reports(r) { Set(std::this_thread::get_id()); }
      ~Reporting() { Set(std::thread::id()); }
      void Set(std::thread::id id) {
        std::lock_guard<std::mutex> lock(reports.m_threadMutex);
        reports.m_reportingThread = id;
      }
    } reporting(*this);
    if (done) {
      if (*done) (*done)(m_path);
    } else if (m_owner->m_onError) {
      m_owner->m_onError(m_path, code);
    }
  }

  void MarkEnded() {
    std::lock_guard<std::mutex> lock(m_endMutex);
    m_ended = true;
    m_endCv.notify_all();
  }

  const std::shared_ptr<Mp4MuxThread> m_owner;
  const std::wstring m_path;   // as the owner gave it: the reports name it
  std::wstring m_final;        // where the finished file goes (set before m_unfinished)
  const std::wstring m_unfinished;
  std::mutex m_threadMutex;
  std::thread::id m_reportingThread;  // guarded by m_threadMutex
  std::recursive_mutex m_delivery;  // held while a report is delivered
  bool m_attached = true;           // guarded by m_delivery
  std::mutex m_endMutex;
  std::condition_variable m_endCv;
  bool m_ended = false;             // guarded by m_endMutex
};

}  // namespace

// One clip being written: walks the cache from its start key frame and hands
// the entries through its recorder to a muxing thread of its own, made when
// the start key frame is known. Held by its thread and by its cache's writer
// list. The writer thread ends the file and waits for it before it leaves the
// list; a writer dropped without that ends its file on destruction.
struct RecorderCacheList::WriteFileThreadData {
  WriteFileThreadData(std::shared_ptr<Shared> shared, std::wstring file_path, bool is_extendable,
                      std::shared_ptr<Mp4MuxThread> owner_mux,
                      std::shared_ptr<Mp4RecordParams> file_params)
      : extendable(is_extendable),
        recorder(std::make_unique<VideoRecorder>()),
        cache(std::move(shared)),
        owner(std::move(owner_mux)),
        path(std::move(file_path)),
        reports(std::make_shared<ClipReports>(owner, path)),
        params(std::move(file_params)) {}
  ~WriteFileThreadData() { StopFile(); }
  WriteFileThreadData(const WriteFileThreadData&) = delete;
  WriteFileThreadData& operator=(const WriteFileThreadData&) = delete;

  enum class Outcome {
    kWritten,   // the file got its entries (or was open when the cache went)
    kNoVideo,   // no key frame to start from: no file was made
    kNoThread,  // no muxing thread could be started: no file was made
    kAbandoned  // the cache went before the file was opened
  };

  // The writer thread's body.
  static void WriteFileRun(std::shared_ptr<WriteFileThreadData> self);
  // Writes until the writer is done. Called and returns with `lock` (the
  // cache mutex) held; releases it only to sleep and to open the file.
  Outcome WriteFile(std::unique_lock<std::mutex>& lock);
  // Opens the clip's file on a muxing thread of its own. Writer thread,
  // without the cache mutex. False (and no muxing thread) when no thread
  // could be started for it; *error says why.
  bool OpenFile(std::string* error);
  // Queues the end of the open file, once: the muxing thread closes it after
  // the packets queued before.
  void StopFile() {
    if (mux && !stopped) mux->Stop(reports->unfinished());
    stopped = true;
  }

  // True for the entry that ends the walk: the first video packet decoded
  // at or after endMs. Every picture shown before endMs comes before it in
  // decode order; audio after endMs that the encoder's lag put before it is
  // handed over too, and the recorder leaves out what passes the last picture.
  bool PastEnd(const CacheEntry& entry) const {
    return entry.type == kVideo && std::min(entry.packet->pts, entry.packet->dts) >= endMs;
  }

  // Changed by an extension or a stop request while the writer runs.
  std::atomic<int64_t> startMs{0};  // first key frame with pts >= this starts the clip
  std::atomic<int64_t> endMs{0};    // video shown before this is written (PastEnd)
  std::atomic<int64_t> exitMs{0};   // done once m_curPts >= this and the cursor is past endMs
  const bool extendable;            // highlight (true) or playback (false)
  CacheEntry* cursor = nullptr;     // next entry to write; guarded by the cache mutex
  // Set once the writer has written its last entry and only waits for its
  // file to end: it can no longer be extended. Guarded by the cache mutex.
  bool finishing = false;
  uint64_t generation = 0;  // the cache's m_generation when it started; guarded by the cache mutex
  const std::unique_ptr<VideoRecorder> recorder;  // used on the writer thread only
  const std::shared_ptr<Shared> cache;
  // The muxing thread the clip was asked for: its callbacks receive the
  // clip's reports, and clips asked for on it count against one bound.
  const std::shared_ptr<Mp4MuxThread> owner;
  const std::wstring path;  // the clip's path as the owner gave it
  const std::shared_ptr<ClipReports> reports;
  // The file is opened only once the start key frame is known, so a clip
  // without video makes no file. Until then the parameters wait here.
  std::shared_ptr<Mp4RecordParams> params;  // writer thread only
  std::shared_ptr<Mp4MuxThread> mux;  // the clip's own; writer thread only
  bool stopped = false;               // its end is queued; writer thread only
};

bool RecorderCacheList::WriteFileThreadData::OpenFile(std::string* error) {
  mux = std::make_shared<Mp4MuxThread>();
  // The clip waits for the disk and the processor, never the picture thread.
  mux->SetBelowNormalPriority();
  const std::shared_ptr<ClipReports> sink = reports;
  mux->m_onError = [sink](const std::wstring& file, int code) { sink->Error(file, code); };
  mux->m_onDone = [sink](const std::wstring& file) { sink->Done(file); };
  // The clip knows its span, and so about how many samples it will hold:
  // its index is kept room for behind the ftyp, so that the close writes it
  // there instead of moving the whole clip (an extended highlight that
  // outgrows the room is moved as before).
  Mp4FileOptions options;
  options.owner_names_file = true;  // ClipReports::Done renames it and syncs the folder
  if (params) options.expected_samples = ExpectedSamples(endMs - startMs, *params);
  try {
    recorder->Start(reports->unfinished().c_str(), std::move(params), mux, options);
  } catch (const std::system_error& failure) {
    *error = failure.what();
    mux->Exit();
    mux.reset();
    return false;
  }
  return true;
}

void RecorderCacheList::Shared::Append(std::shared_ptr<FramePacket> packet, int32_t type,
                                       int32_t is_key) {
  CacheEntry* previous = m_entries.empty() ? nullptr : &m_entries.back();
  m_entries.push_back(CacheEntry{std::move(packet), nullptr, type, is_key, m_epoch});
  if (previous) previous->next = &m_entries.back();
}

void RecorderCacheList::Shared::Trim() {
  // Age counts from the newest packet of either kind: with the video stopped
  // the audio still pushes old entries out.
  const int64_t newest = std::max(m_curPts, m_newestAudioPts);
  while (m_entries.size() >= kMinEntriesToTrim) {
    const CacheEntry& oldest = m_entries.front();
    // An entry exactly m_capacityMs behind the newest packet stays; entries
    // of an earlier clock origin are older than any of the current one.
    if (oldest.epoch == m_epoch && oldest.packet->pts >= newest - m_capacityMs.load()) return;
    // A writer's cursor at the oldest entry or the one after it keeps both:
    // the entry a writer is about to write and the one before it never go.
    for (const auto& writer : g_writers) {
      if (writer->cursor && (writer->cursor == &oldest || writer->cursor == oldest.next)) return;
    }
    m_entries.pop_front();
  }
}

void RecorderCacheList::Shared::Clear() {
  m_entries.clear();
  m_curPts = 0;
  m_newestAudioPts = INT64_MIN;
  m_hasVideo = false;
}

int64_t RecorderCacheList::Shared::StreamNowMs() const {
  if (m_clock) return m_clock();
  return std::max(m_curPts, m_newestAudioPts);
}

bool RecorderCacheList::Shared::PassedWithoutVideo(int64_t time_ms) const {
  const bool stalled = !m_hasVideo || platform::now_ms() - m_lastVideoWallMs >= kStalledVideoMs;
  return stalled && StreamNowMs() >= time_ms;
}

void RecorderCacheList::Shared::OriginMoved() {
  ++m_epoch;
  m_newestAudioPts = INT64_MIN;
  Log(3, "RecorderCacheList the stream clock restarted");
}

void RecorderCacheList::Shared::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatLogLineV(format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(m_logMutex);
  if (m_cacheLog) m_cacheLog->Log(level, "%s", text.c_str());
}

void RecorderCacheList::Shared::ClearIfUnused(std::list<CacheEntry>* dropped) {
  if (!g_writers.empty()) return;
  dropped->splice(dropped->end(), m_retired);
  if (!m_cacheEnabled) {
    dropped->splice(dropped->end(), m_entries);
    Clear();
  }
}

RecorderCacheList::CacheEntry* RecorderCacheList::Shared::FindStartKey(
    std::list<CacheEntry>& entries, int64_t start_ms, int64_t end_ms) {
  for (CacheEntry& entry : entries) {
    if (entry.type == kVideo && entry.isKey == 1 && entry.packet->pts >= start_ms &&
        entry.packet->pts < end_ms) {
      return &entry;
    }
  }
  return nullptr;
}

RecorderCacheList::CacheEntry* RecorderCacheList::Shared::WithItsAudio(std::list<CacheEntry>& entries,
                                                                     CacheEntry* key,
                                                                     VideoRecorder& recorder) {
  if (!key) return nullptr;
  recorder.StartAtKeyFrame(key->packet->pts);
  for (CacheEntry& entry : entries) {
    if (&entry == key) break;
    if (entry.type == kAudio && entry.packet->pts >= key->packet->pts) return &entry;
  }
  return key;
}

RecorderCacheList::CacheEntry* RecorderCacheList::Shared::FindKeyBefore(
    std::list<CacheEntry>& entries, int64_t before_ms) {
  CacheEntry* found = nullptr;
  for (CacheEntry& entry : entries) {
    if (entry.type == kVideo && entry.isKey == 1 && entry.packet->pts < before_ms) found = &entry;
  }
  return found;
}

void RecorderCacheList::Shared::CutWriter(WriteFileThreadData& writer) {
  // Exit at once (0, or the clock itself should it stand below 0).
  writer.exitMs = std::min<int64_t>(0, m_curPts);
  if (writer.endMs > m_curPts) writer.endMs = m_curPts - 1;
}

bool RecorderCacheList::Shared::ListWriter(const std::shared_ptr<WriteFileThreadData>& writer,
                                           int64_t start_offset, int64_t end_offset,
                                           int64_t exit_offset, LogNote* note) {
  if (m_entries.empty() || !m_hasVideo) {
    // Nothing to cut a clip from (before the first picture, with caching
    // off, or with the video never started): refused, and reported.
    note->Set(3, "CacheList empty");
    return false;
  }
  size_t sharing = 0;
  for (const auto& other : g_writers) sharing += other->owner == writer->owner ? 1 : 0;
  if (sharing >= kMaxWritersPerMux) {
    note->Set(4, "RecorderCacheList::StartWriteThread %d clips running, refused:%s",
              static_cast<int>(sharing), platform::WideToUtf8(writer->path).c_str());
    return false;
  }
  // The newest cached picture (moved by the end offset) is the clip's last:
  // with an end offset of 0 everything the clip needs is cached already, and
  // the clip is done once the next picture shows that no earlier one is to
  // come.
  writer->startMs = m_curPts + start_offset - kClipMarginMs;
  writer->endMs = m_curPts + end_offset + 1;
  writer->exitMs = m_curPts + exit_offset;
  writer->generation = m_generation;
  writer->cursor = WithItsAudio(m_entries, FindStartKey(m_entries, writer->startMs, writer->endMs),
                                *writer->recorder);
  g_writers.push_back(writer);
  note->Set(3, "CacheList size=%d cur=%" PRId64 " start=%" PRId64 " end=%" PRId64,
            static_cast<int>(m_entries.size()), m_curPts, writer->startMs.load(),
            writer->endMs.load());
  return true;
}

bool RecorderCacheList::Shared::LaunchWriter(const std::shared_ptr<Shared>& shared,
                                             const std::shared_ptr<WriteFileThreadData>& writer) {
  try {
    std::thread(&WriteFileThreadData::WriteFileRun, writer).detach();
    return true;
  } catch (const std::system_error& error) {
    // No thread: the clip is dropped before it made a file.
    std::list<CacheEntry> dropped;
    {
      std::lock_guard<std::mutex> lock(shared->m_cacheMutex);
      shared->g_writers.remove(writer);
      writer->cursor = nullptr;
      shared->ClearIfUnused(&dropped);
    }
    shared->Log(4, "RecorderCacheList::StartWriteThread thread failed:%s", error.what());
    return false;
  }
}

void RecorderCacheList::WriteFileThreadData::WriteFileRun(std::shared_ptr<WriteFileThreadData> self) {
  // Keeps the shared block, and with it the mutex locked below, alive until
  // after the unlock, whatever happened to the cache meanwhile.
  const std::shared_ptr<Shared> shared = self->cache;
  const std::string path_utf8 = platform::WideToUtf8(self->path);
  platform::LowerCurrentThreadPriority();
  shared->Log(3, "===In WriteFileThread===[%s]", path_utf8.c_str());
  std::unique_lock<std::mutex> lock(shared->m_cacheMutex);
  const Outcome outcome = self->WriteFile(lock);
  // From here on the writer takes no entry and is not extended: the file
  // ends with what it has. The writer stays listed until the file has ended
  // (or is reported as not made), so a stop request that saw it end knows
  // its file is complete.
  self->cursor = nullptr;
  self->finishing = true;
  lock.unlock();
  self->StopFile();
  if (outcome == Outcome::kNoVideo) {
    shared->Log(4, "RecorderCacheList no key frame for the clip, no file:%s", path_utf8.c_str());
  }
  if (self->mux) {
    self->reports->WaitEnded(kFileEndTimeoutMs);
    self->mux->Exit();
    self->mux.reset();
  }
  if (outcome == Outcome::kNoVideo || outcome == Outcome::kNoThread) {
    self->reports->Error(self->path, kErrorWriteFile);
  }
  shared->Log(3, "===WriteFileThreadData WriteFileRun() Exit[%s]===", path_utf8.c_str());
  std::list<CacheEntry> dropped;
  lock.lock();
  shared->g_writers.remove(self);
  shared->ClearIfUnused(&dropped);
  lock.unlock();
  self.reset();
}

RecorderCacheList::WriteFileThreadData::Outcome RecorderCacheList::WriteFileThreadData::WriteFile(
    std::unique_lock<std::mutex>& lock) {
  Shared& shared = *cache;
  struct Taken {
    std::shared_ptr<FramePacket> packet;
    int32_t type;
    int32_t isKey;
  };
  std::vector<Taken> batch;
  batch.reserve(kEntriesPerBatch);
  for (;;) {
    if (shared.m_closed) return mux ? Outcome::kWritten : Outcome::kAbandoned;
    int64_t sleep_ms = kWritePollMs;
    if (!cursor) {
      // A writer of an earlier stream walks what is left of it.
      const bool current = generation == shared.m_generation;
      std::list<CacheEntry>& entries = current ? shared.m_entries : shared.m_retired;
      cursor = Shared::WithItsAudio(entries, shared.FindStartKey(entries, startMs, endMs), *recorder);
      // Every video packet before the end is cached once the clock has
      // passed it (or once nothing more comes). A window that passed without
      // a key frame starts at the newest cached key frame before it instead,
      // so the clip still covers its moment.
      const bool passed = !current || !shared.m_cacheEnabled || shared.Passed(endMs);
      if (!cursor && passed) {
        cursor = Shared::WithItsAudio(
            entries, shared.FindKeyBefore(entries, std::min<int64_t>(startMs, endMs)), *recorder);
        if (!cursor) return Outcome::kNoVideo;
        LogNote note;
        note.Set(3, "RecorderCacheList no key frame in [%" PRId64 ",%" PRId64
                    "), the clip starts at %" PRId64,
                 startMs.load(), endMs.load(), cursor->packet->pts);
        lock.unlock();
        shared.Log(note);
        lock.lock();
        continue;
      }
      if (!cursor) sleep_ms = kSearchPollMs;
    } else if (!mux) {
      // The start is known: the file opens now (the cursor keeps its
      // entries meanwhile).
      std::string error;
      lock.unlock();
      const bool opened = OpenFile(&error);
      lock.lock();
      if (!opened) {
        lock.unlock();
        shared.Log(4, "RecorderCacheList muxing thread failed:%s", error.c_str());
        lock.lock();
        return Outcome::kNoThread;
      }
      continue;
    } else if (!PastEnd(*cursor)) {
      // The two newest entries are never taken while the stream still feeds
      // the cache. Once caching is off, or the exit time has passed with the
      // video stopped, nothing more is waited for: the writer takes them too
      // and ends after the newest.
      const bool fed = shared.m_cacheEnabled && generation == shared.m_generation &&
                       !shared.PassedWithoutVideo(exitMs);
      bool last = false;
      while (batch.size() < kEntriesPerBatch && !PastEnd(*cursor)) {
        if (fed && !(cursor->next && cursor->next->next)) break;
        batch.push_back(Taken{cursor->packet, cursor->type, cursor->isKey});
        if (!cursor->next) {
          last = true;
          break;
        }
        cursor = cursor->next;
      }
      if (!batch.empty()) {
        // Handed over without the cache mutex: the picture thread appends
        // meanwhile. The cursor's entry and the one before it stay cached.
        lock.unlock();
        for (const Taken& taken : batch) {
          if (taken.type == kAudio) {
            recorder->WriteAudio(taken.packet, mux);
          } else {
            recorder->WriteVideo(taken.isKey, taken.packet, mux);
          }
        }
        batch.clear();
        lock.lock();
        if (last) return Outcome::kWritten;
        continue;
      }
    } else {
      // Past the end: wait for the exit time (an extension may still move
      // the end). It comes on the stream clock when the video has stopped.
      if (shared.Passed(exitMs)) return Outcome::kWritten;
      sleep_ms = kPastEndPollMs;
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
  std::vector<std::shared_ptr<ClipReports>> reports;
  {
    std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
    {
      // Waits for a line being delivered.
      std::lock_guard<std::mutex> log_lock(shared_->m_logMutex);
      shared_->m_cacheLog = nullptr;
    }
    shared_->m_cacheEnabled = false;
    shared_->m_clock = nullptr;
    shared_->m_closed = true;
    for (const auto& writer : shared_->g_writers) {
      shared_->CutWriter(*writer);
      reports.push_back(writer->reports);
    }
  }
  // The owner hears of no clip after this (a report being delivered is
  // waited for); the writers finish their files alone. The block, with the
  // cached packets, goes when the last writer lets go.
  for (const auto& clip : reports) clip->Detach();
}

void RecorderCacheList::SetEnabled(bool enabled) {
  std::list<CacheEntry> dropped;  // released after the mutex (declared before the lock)
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  const bool was_enabled = shared_->m_cacheEnabled.exchange(enabled);
  // Switching caching off drops the history once no writer needs it (the
  // last writer drops it otherwise); switching it on again starts a fresh
  // one on the new stream's clock.
  if (!enabled) {
    shared_->ClearIfUnused(&dropped);
  } else if (!was_enabled) {
    // Writers still walking the earlier stream keep its entries apart.
    ++shared_->m_generation;
    shared_->m_retired.splice(shared_->m_retired.end(), shared_->m_entries);
    shared_->Clear();
    shared_->ClearIfUnused(&dropped);
  }
}

bool RecorderCacheList::IsEnabled() const { return shared_->m_cacheEnabled; }

void RecorderCacheList::SetCapacityMs(int64_t capacity_ms) { shared_->m_capacityMs = capacity_ms; }

void RecorderCacheList::SetStreamClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
  shared_->m_clock = std::move(clock);
}

void RecorderCacheList::cacheVideoFrame(int key, std::shared_ptr<FramePacket> packet) {
  if (!packet || !shared_->m_cacheEnabled) return;
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
  if (shared.m_hasVideo && packet->pts + kOriginJumpMs < shared.m_curPts) shared.OriginMoved();
  shared.m_curPts = packet->pts;
  shared.m_hasVideo = true;
  shared.m_lastVideoWallMs = platform::now_ms();
  if (packet->dts <= 0 || packet->pts <= 0) {
    shared.Log(3, "RecorderCacheList::cacheVideoFrame dts and pts error:[dts:%" PRId64 " pts:%" PRId64 "]",
               packet->dts, packet->pts);
  }
  shared.Append(std::move(packet), kVideo, key == 1 ? 1 : 0);
  shared.Trim();
}

void RecorderCacheList::cacheAudioFrame(std::shared_ptr<FramePacket> packet) {
  if (!packet || !shared_->m_cacheEnabled) return;
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
  if (shared.m_newestAudioPts != INT64_MIN && packet->pts + kOriginJumpMs < shared.m_newestAudioPts) {
    shared.OriginMoved();
  }
  shared.m_newestAudioPts = std::max(shared.m_newestAudioPts, packet->pts);
  shared.Append(std::move(packet), kAudio, -1);
  shared.Trim();
}

RecorderCacheList::HighlightStart RecorderCacheList::StartHighlight(
    const std::wstring& path, int64_t start_offset, int64_t end_offset, int64_t exit_offset,
    std::shared_ptr<Mp4MuxThread> mux, std::shared_ptr<Mp4RecordParams> params,
    std::wstring* extended_path, bool may_start) {
  Shared& shared = *shared_;
  // Made before the mutex is taken: finding the clip's file names asks the
  // file system. Unused when the running highlight is extended instead.
  std::shared_ptr<WriteFileThreadData> writer;
  if (may_start) {
    writer = std::make_shared<WriteFileThreadData>(shared_, path, /*extendable=*/true, mux,
                                                   std::move(params));
  }
  LogNote note;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
    for (const auto& running : shared.g_writers) {
      if (running->extendable && !running->finishing) {
        // No margin here: the running clip grows to exactly these times.
        running->endMs = shared.m_curPts + end_offset + 1;
        running->exitMs = shared.m_curPts + exit_offset;
        if (extended_path) *extended_path = running->path;
        return HighlightStart::kExtended;
      }
    }
    if (!may_start) return HighlightStart::kNothingToExtend;
    listed = shared.ListWriter(writer, start_offset, end_offset, exit_offset, &note);
  }
  shared.Log(note);
  if (listed && Shared::LaunchWriter(shared_, writer)) return HighlightStart::kStarted;
  ReportNoFile(mux, path);
  return HighlightStart::kRefused;
}

void RecorderCacheList::StartWriteThread(const std::wstring& path, int64_t start_offset,
                                         int64_t end_offset, bool extendable, int64_t exit_offset,
                                         std::shared_ptr<Mp4MuxThread> mux,
                                         std::shared_ptr<Mp4RecordParams> params) {
  // Made before the mutex is taken: finding the clip's file names asks the
  // file system.
  auto writer = std::make_shared<WriteFileThreadData>(shared_, path, extendable, mux,
                                                      std::move(params));
  LogNote note;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(shared_->m_cacheMutex);
    listed = shared_->ListWriter(writer, start_offset, end_offset, exit_offset, &note);
  }
  shared_->Log(note);
  if (listed && Shared::LaunchWriter(shared_, writer)) return;
  ReportNoFile(mux, path);
}

bool RecorderCacheList::StopWirteThread(bool extendable) {
  Shared& shared = *shared_;
  {
    // The request is logged in the same locked section that cuts the
    // writers, so nothing is cached between the two.
    std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
    shared.Log(3, "RecorderCacheList::StopWirteThread Extendable %d RecordToNow %d",
               extendable ? 1 : 0, 1);
    for (const auto& writer : shared.g_writers) {
      if (writer->extendable == extendable) shared.CutWriter(*writer);
    }
  }
  const int64_t deadline_ms = platform::now_ms() + kStopTimeoutMs;
  for (;;) {
    std::list<CacheEntry> dropped;  // released after the mutex
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(shared.m_cacheMutex);
      // A writer whose report is the very callback this request comes from
      // is done with: its file is complete.
      for (const auto& writer : shared.g_writers) {
        running = running || (writer->extendable == extendable &&
                              !writer->reports->ReportingOnThisThread());
      }
      if (!running) {
        // The history stays for later clips while caching runs.
        shared.ClearIfUnused(&dropped);
      }
    }
    if (!running) {
      shared.Log(3, "RecorderCacheList::StopWirteThread=====End=====");
      return true;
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
