#include "castvault/RecordManager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "AvcDecoderConfig.h"
#include "Config.h"
#include "Mp4RecordParams.h"
#include "media/LogLine.h"
#include "audio/AudioEncodeThread.h"
#include "cache/FilePath.h"
#include "cache/RecorderCacheList.h"
#include "mp4/Mp4MuxThread.h"
#include "mp4/VideoRecorder.h"
#include "video/EncoderFactory.h"
#include "video/VideoEncodeThread.h"
#include "platform/Platform.h"
#include "platform/d3d11/D3D11.h"

using castvault::Mp4MuxThread;
using d3d11sw::ComPtr;

namespace {

constexpr int kErrorDiskSpace = -5;
constexpr int kErrorWriteFile = -10;
constexpr size_t kMaxPathChars = 4096;

}  // namespace

RecordManager::RecordManager() : m_cache(std::make_unique<castvault::RecorderCacheList>(this)) {
  m_cache->SetCapacityMs(m_videoCacheMs);
  m_cache->SetStreamClock([this] { return StreamNowMs(); });
}

// Every lock stays alive until Destroy has finished: the AAC thread may still
// report its start under m_errorLock while it is being stopped. The cache goes
// before the members declared after it: a clip's report reaches them until
// the cache is destroyed.
RecordManager::~RecordManager() {
  Destroy();
  m_cache.reset();
}

std::string RecordManager::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = castvault::FormatLogLineV(format, args);
  va_end(args);
  if (m_logCallback) m_logCallback(level, text);
  return text;
}

void RecordManager::MaskLog(int level, const char* text, void* user) {
  if (!user || !text) return;
  static_cast<RecordManager*>(user)->Log(level, "%s", text);
}

void RecordManager::SetTrace(NIMBUSLIVE::Trace* trace) {
  if (trace) m_trace = trace;
}

void RecordManager::SetError(int code) {
  std::lock_guard<std::recursive_mutex> lock(m_errorLock);
  m_error = code;
}

// The waits for the muxing threads and the AAC thread run without the main
// lock: a host callback running on one of those threads may call back into
// the library (see the header), and the waits would otherwise stall on it.
// Only the video encoder, which the picture thread uses under the main lock,
// is torn down under it.
void RecordManager::Destroy() {
  StopHighlight();
  StopPlayback();

  // A recording still running is finished first, so that its file is closed
  // with everything queued rather than abandoned without an index. Its
  // length stays for the host's StopRecord.
  {
    std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
    FinishClosingRecording();
    if (m_videoRecorder) {
      Log(3, "RecordManager::Destroy stop recording:%s", platform::WideToUtf8(m_recordPath).c_str());
      m_finishedRecordMs = FinishRecording();
    }
  }

  for (std::shared_ptr<Mp4MuxThread>* writer : {&m_highlightWriter, &m_playbackWriter, &m_recordMux}) {
    std::shared_ptr<Mp4MuxThread> mux;
    {
      std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
      mux = *writer;
      writer->reset();
    }
    if (mux) mux->Exit();
  }

  castvault::AudioEncodeThread* audio = nullptr;
  {
    std::lock_guard<std::mutex> worker_lock(m_workerLock);
    audio = m_audioEncodeThread;
    m_audioEncodeThread = nullptr;
  }
  if (audio) {
    if (audio->Stop()) {
      delete audio;
      Log(3, "RecordManager::Destroy recorder audio encode thread deleted.");
    } else {
      // The encoder thread is stuck in a host callback. The object is
      // abandoned, and cut off from this manager so that the thread never
      // reaches it once it has been deleted.
      audio->DetachOwner();
      Log(4, "RecordManager::Destroy audio encode thread did not stop, abandoned.");
    }
  }

  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    castvault::VideoEncodeThread* video;
    {
      std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
      video = m_videoEncodeThread;
      m_videoEncodeThread = nullptr;
    }
    m_d3d11Active = false;
    if (video) {
      video->Destroy();
      delete video;
      Log(3, "RecordManager::Destroy recorder video encode thread deleted.");
    }
    std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
    m_recordParams.reset();
  }
  m_audioCache.Clear();
  {
    // The next start counts its streams afresh, on a clock without pauses.
    std::lock_guard<std::recursive_mutex> error_lock(m_errorLock);
    m_syncCount = 0;
    m_syncStart = 0;
  }
  {
    std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
    m_paused = false;
    m_pauseStartTime = 0;
    m_pausedTotal = 0;
  }
  m_audioCache.SetPaused(false);
}

void RecordManager::SetRecordParams(std::shared_ptr<castvault::Mp4RecordParams> params) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
  // Fresh parameters, shared with nobody yet: they take the host's texts.
  if (params) {
    params->user_text = m_userText;
    params->sec_text = m_secText;
  }
  m_recordParams = std::move(params);
}

// ---------------------------------------------------------------------------
// Encode cache start and stop

void RecordManager::StartEncodeCache(ID3D11Device* device, ID3D11DeviceContext* context,
                                     const std::string& config,
                                     std::function<void(bool)> onAudioStarted) {
  bool running = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    running = m_videoEncodeThread != nullptr;
  }
  std::optional<castvault::EncodeConfig> parsed = castvault::ParseEncodeConfig(config);
  if (!parsed) {
    Log(4, "RecordManager::StartEncodeCache configuration is not JSON, nothing started");
    if (running) {
      if (onAudioStarted) onAudioStarted(false);
    } else {
      FailStart(onAudioStarted);
    }
    return;
  }
  std::vector<castvault::ConfigCheckLine> lines;
  const bool valid = castvault::CheckEncodeConfig(&*parsed, m_videoCacheMs, &lines);
  for (const castvault::ConfigCheckLine& line : lines) Log(line.level, "%s", line.text.c_str());
  if (!valid) {
    if (running) {
      if (onAudioStarted) onAudioStarted(false);
    } else {
      FailStart(onAudioStarted);
    }
    return;
  }

  if (!createEncodeThread(device, context, *parsed)) {
    // Whatever did start is stopped again: a failed start leaves nothing.
    Destroy();
    FailStart(onAudioStarted);
    return;
  }
  m_startFailed = false;
  int64_t cache_ms = parsed->video_cache_ms.value_or(m_videoCacheMs);
  m_cache->SetEnabled(true);
  m_videoCacheMs = cache_ms;
  m_cache->SetCapacityMs(cache_ms);
  m_crashSafeRecording = parsed->crash_safe_recording;
  if (parsed->capture_audio) m_audioCache.SetEnabled(true);
  Log(3, "record cache start...");
  if (onAudioStarted) onAudioStarted(true);
}

void RecordManager::FailStart(const std::function<void(bool)>& onAudioStarted) {
  m_startFailed = true;
  Log(4, "RecordManager::StartEncodeCache failed: no encoding, recordings and clips are refused");
  if (onAudioStarted) onAudioStarted(false);
}

bool RecordManager::createEncodeThread(ID3D11Device* device, ID3D11DeviceContext* context,
                                       const castvault::EncodeConfig& cfg) {
  if (cfg.refused_language) {
    Log(4, "RecordManager::StartEncodeCache language %s refused: not an ISO 639-2 code of three "
           "letters, the tracks say \"und\"",
        cfg.refused_language->c_str());
  }
  int enc_mode = cfg.encmode;
  if (enc_mode == -1) enc_mode = getEncmode(device);

  // The workers are made and opened without the main lock: opening calls
  // the host's encoder-status callback, which may call back into the
  // library. Only the finished workers are published.
  bool has_audio = false;
  {
    std::lock_guard<std::mutex> worker_lock(m_workerLock);
    has_audio = m_audioEncodeThread != nullptr;
  }
  if (!has_audio) {
    // The host hears of the start once both workers run (StartEncodeCache).
    auto* audio = new castvault::AudioEncodeThread(this, nullptr);
    audio->m_logSink = &RecordManager::MaskLog;
    audio->Init(cfg.spr, cfg.channels, cfg.abr, cfg.use_aaclc_codec, cfg.capture_audio);
    {
      // The host's callbacks, set before this start or a previous one.
      std::lock_guard<std::mutex> worker_lock(m_workerLock);
      if (m_getAudioData) audio->SetGetAudioDataCallback(m_getAudioData);
      if (m_clearAudioData) audio->SetClearAudioDataCallback(m_clearAudioData);
      m_audioEncodeThread = audio;
    }
    const bool audio_started = audio->Start();
    Log(3, "recorder audio encode thread created");
    if (!audio_started) {
      Log(4, "RecordManager::StartEncodeCache the AAC encoder did not start");
      return false;
    }
  }

  bool has_video = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    has_video = m_videoEncodeThread != nullptr;
  }
  if (!has_video) {
    auto* video = new castvault::VideoEncodeThread(this, &RecordManager::MaskLog);
    video->settings = castvault::MakeVideoSettings(cfg);
    video->settings.enc_mode = enc_mode;
    video->InitEncoder(device, context, cfg.channels, cfg.abr, cfg.use_aaclc_codec, cfg.spr);
    video->Start();
    video->m_bForceIdrFrame = true;
    bool opened = false;
    {
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
      m_videoEncodeThread = video;
      m_d3d11Active = video->IsD3D11Active();
      // The decoder configuration record exists once an encoder opened and
      // handed over its headers.
      opened = m_recordParams && m_recordParams->extradata;
    }
    Log(3, "recorder video encode thread created");
    if (!opened) {
      Log(4, "RecordManager::StartEncodeCache no video encoder opened");
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The video encode loop's view of the manager

class RecordManager::EncodeOwner final : public castvault::VideoEncodeOwner {
 public:
  explicit EncodeOwner(RecordManager* manager) : m(manager) {}

  int64_t StreamClockOffset() const override {
    return static_cast<int64_t>(m->m_pausedTotal.load()) + m->m_syncStart.load();
  }
  int64_t PausedTotalMs() const override { return m->m_pausedTotal.load(); }
  void TrySyncStreamStart() override { m->TrySyncStreamStart(); }
  void SetRecordParams(std::shared_ptr<castvault::Mp4RecordParams> params) override {
    m->SetRecordParams(std::move(params));
  }
  EncodeCommon::ILog* RecordLog() override { return m; }
  void WriteMp4Header(bool use_aaclc_codec, uint8_t* sps, unsigned int sps_size, uint8_t* pps,
                      unsigned int pps_size) override {
    m->WriteMp4Header(false, use_aaclc_codec, sps, sps_size, pps, pps_size);
  }
  void ReportEncoderStatus(const char* vendor, bool ok, bool driver_outdated) override {
    if (m->m_encoderStatusCallback) m->m_encoderStatusCallback(vendor, ok, driver_outdated);
  }
  void ReportEncoderLost(const char* vendor) override {
    m->m_d3d11Active = false;
    m->m_lostEncoderReport = vendor;
  }
  void VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet, unsigned char* picture,
                   int width, int height) override {
    m->VideoRecord(keyframe, std::move(packet), picture, width, height);
  }

 private:
  RecordManager* const m;
};

std::unique_ptr<castvault::VideoEncodeOwner> castvault::MakeVideoEncodeOwner(
    RecordManager* manager) {
  if (!manager) return nullptr;
  return std::make_unique<RecordManager::EncodeOwner>(manager);
}

int RecordManager::getEncmode(ID3D11Device* device) {
  Log(3, "getEncmode---------In-----------");
  if (!device) return 0;
  Log(3, "getEncmode---------Ready-------------");
  ComPtr<IDXGIDevice> dxgi_device;
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi_device.PutVoid())) || !dxgi_device) return 0;
  ComPtr<IDXGIAdapter> adapter;
  if (FAILED(dxgi_device->GetAdapter(adapter.Put())) || !adapter) return 0;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(adapter->GetDesc(&desc))) return 0;
  const int32_t mode = castvault::EncoderModeOfVendor(desc.VendorId);
  switch (mode) {
    case castvault::kModeNvidia:
      Log(3, "getEncmode-------Nvidia---------------");
      break;
    case castvault::kModeAmd:
      Log(3, "getEncmode-------AMDorATI---------------");
      break;
    case castvault::kModeIntel:
      Log(3, "getEncmode-------Intel---------------");
      break;
    default:
      break;
  }
  return mode;
}

void RecordManager::StopEncodeCache() {
  Log(3, "RecordManager::StopEncodeCache==in==");
  m_startFailed = false;
  m_cache->SetEnabled(false);
  m_audioCache.SetEnabled(false);
  Destroy();
  Log(3, "RecordManager::StopEncodeCache==out==");
}

// Lock-free, so that a host callback may ask it during teardown.
bool RecordManager::IsSupportD3D11HWEncode() const { return m_d3d11Active; }

// ---------------------------------------------------------------------------
// Record, highlight and playback control

std::shared_ptr<Mp4MuxThread> RecordManager::MakeMuxThread() {
  auto mux = std::make_shared<Mp4MuxThread>();
  mux->m_onError = [this](const std::wstring& path, int code) { OnWriteFileError(path, code); };
  mux->m_onDone = [this](const std::wstring& path) { OnFileDone(path); };
  return mux;
}

int RecordManager::StartRecord(const std::wstring& path) {
  auto refuse_without_cache = [&] {
    // No encode cache (never started, stopped, or its start failed): a
    // recorder now would never get a file.
    Log(4, "RecordManager::StartRecord no encode cache running, refused:%s",
        platform::WideToUtf8(path).c_str());
    if (m_errorCallback) m_errorCallback(path, kErrorWriteFile);
    return -1;
  };
  {
    std::lock_guard<std::recursive_mutex> lock(m_recordLock);
    if (!m_videoEncodeThread) return refuse_without_cache();
  }
  if (!CheckNewFilePath(path, /*clip=*/false)) return -1;
  std::unique_lock<std::recursive_mutex> lock(m_recordLock);
  if (!m_videoEncodeThread) {
    lock.unlock();
    return refuse_without_cache();
  }
  if (!ClaimFilePath(path, /*clip=*/false)) {
    lock.unlock();
    RefuseFile(path, "a file being written uses the path");
    return -1;
  }
  m_finishedRecordMs = -1;
  FinishClosingRecording();
  // A second start while a file is being written finishes that file first
  // (a start command would otherwise reopen the writer under it), and ends
  // its pause: the new recording starts running.
  if (m_videoRecorder || m_paused) FinishRecording();
  m_videoRecorder = new castvault::VideoRecorder();
  if (!m_recordMux) m_recordMux = MakeMuxThread();
  m_recordPath = path;
  castvault::Mp4FileOptions options{m_crashSafeRecording, /*require_video=*/true};
  options.unfinished_name = true;  // a plain recording takes its name once finished
  m_videoRecorder->Start(path.c_str(), m_recordParams, m_recordMux, options);
  // An encoder with a long delay still hands over key frames of pictures
  // taken before this moment, whose audio the recording never got: the file
  // starts at the key frame forced below (or a later one). One picture of
  // slack for a picture stamped while this start ran.
  const int64_t now_ms = StreamNowMs();
  if (now_ms != INT64_MIN) m_videoRecorder->StartAtKeyFrame(now_ms - m_videoRecorder->frame_ms());
  Log(3, "RecordManager::StartRecord Recorder started:%s", platform::WideToUtf8(path).c_str());
  m_videoEncodeThread->m_bForceIdrFrame = true;
  m_recording = true;
  m_recordStartTime = platform::timeGetTime();
  m_recordPausedMs = 0;
  return 0;
}

int RecordManager::StopRecord() {
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  Log(3, "RecordManager::StopRecord FileName:%s", platform::WideToUtf8(m_recordPath).c_str());
  const bool flowing = m_videoRecorder && !m_paused && m_recordMux && StreamNowMs() != INT64_MIN;
  int length = FinishRecording(/*close_at_now=*/flowing);
  if (length < 0) {
    // Teardown may have finished the recording already: its length is
    // reported to the first StopRecord after it.
    length = m_finishedRecordMs > 0 ? m_finishedRecordMs : 0;
  }
  m_finishedRecordMs = -1;
  return length;
}

// The pause ends with the recording; the clock's offset keeps it (it only
// grows), the recording's own paused time goes with the recording.
// The encoders hand a moment's picture and sound over some time after it
// (a ring of buffers, a lookahead, the AAC frame): at the stop, the last
// moments are still on their way. The stopped recording goes on taking the
// packets of the moments before the stop, and finishes once the video has
// passed the stop and the audio covers the last picture, or when its wait
// ran out (a stalled encoder), or at the next StartRecord or teardown.
void RecordManager::CloseRecordingAtNow() {
  FinishClosingRecording();
  m_videoRecorder->StopAt(StreamNowMs());
  m_closingRecorder = m_videoRecorder;
  m_closingPath = m_recordPath;
  m_closingDeadlineMs = platform::now_ms() + 1000 + 40 * m_closingRecorder->frame_ms();
  m_videoRecorder = nullptr;
  m_recordPath.clear();
  if (m_closingRecorder->Complete()) FinishClosingRecording();
}

void RecordManager::FinishClosingRecording() {
  if (!m_closingRecorder) return;
  if (m_recordMux && !m_closingPath.empty()) m_recordMux->Stop(m_closingPath);
  delete m_closingRecorder;
  m_closingRecorder = nullptr;
  m_closingPath.clear();
  Log(3, "recorder deleted");
}

void RecordManager::FeedClosingRecording(int keyframe, const std::shared_ptr<FramePacket>& packet,
                                         bool video) {
  if (!m_closingRecorder) return;
  if (video) {
    m_closingRecorder->WriteVideo(keyframe, packet, m_recordMux);
  } else {
    m_closingRecorder->WriteAudio(packet, m_recordMux);
  }
  if (m_closingRecorder->Complete() || platform::now_ms() >= m_closingDeadlineMs) {
    FinishClosingRecording();
  }
}

int RecordManager::FinishRecording(bool close_at_now) {
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  m_recording = false;
  if (close_at_now && m_videoRecorder) {
    CloseRecordingAtNow();
  } else {
    FinishClosingRecording();
  }
  if (m_paused) ResumeRecord();
  if (m_recordMux && !m_recordPath.empty()) {
    m_recordMux->Stop(m_recordPath);
    m_recordPath.clear();
  }
  int length = -1;
  if (m_videoRecorder || close_at_now) {
    if (m_videoRecorder) {
      delete m_videoRecorder;
      m_videoRecorder = nullptr;
      Log(3, "recorder deleted");
    }
    // Both clocks count ms on one base; the 32-bit difference is the length.
    uint32_t sync_start = static_cast<uint32_t>(m_syncStart.load());
    uint32_t start = static_cast<int32_t>(sync_start - m_recordStartTime) > 0 ? sync_start
                                                                              : m_recordStartTime;
    const int64_t elapsed = static_cast<int32_t>(platform::timeGetTime() - start);
    length = static_cast<int>(std::max<int64_t>(elapsed - m_recordPausedMs, 0));
  }
  m_recordStartTime = 0;
  m_recordPausedMs = 0;
  return length;
}

// A pause that is already running is not restarted, and a resume without a
// pause changes nothing: either would corrupt the paused totals. Only a
// running recording pauses: the pause is the recording's.
void RecordManager::PauseRecord() {
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  if (!m_videoRecorder) {
    Log(3, "RecordManager::PauseRecord no recording running, ignored");
    return;
  }
  if (m_paused) return;
  m_pauseStartTime = platform::timeGetTime();
  m_audioCache.SetPaused(true);
  m_paused = true;
}

void RecordManager::ResumeRecord() {
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  if (!m_paused) return;
  const int64_t paused_ms = static_cast<uint32_t>(platform::timeGetTime() - m_pauseStartTime);
  m_pausedTotal += paused_ms;
  if (m_videoRecorder) m_recordPausedMs += paused_ms;
  m_pauseStartTime = 0;
  m_audioCache.SetPaused(false);
  m_paused = false;
}

bool RecordManager::PrepareClip(const std::wstring& path,
                                std::shared_ptr<Mp4MuxThread>& writer,
                                std::shared_ptr<Mp4MuxThread>* mux,
                                std::shared_ptr<castvault::Mp4RecordParams>* params, bool* in_use) {
  *in_use = false;
  if (!m_cache->IsEnabled()) {
    // Nothing is cached without a running encode cache: no clip can come.
    Log(4, "RecordManager clip refused, no encode cache running:%s",
        platform::WideToUtf8(path).c_str());
    if (m_errorCallback) m_errorCallback(path, kErrorWriteFile);
    return false;
  }
  if (!CheckNewFilePath(path, /*clip=*/true)) return false;
  if (!ClaimFilePath(path, /*clip=*/true)) {
    *in_use = true;
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  if (!writer) writer = MakeMuxThread();
  *mux = writer;
  *params = m_recordParams;
  return true;
}

void RecordManager::StartHighlight(const std::wstring& path, int start_offset, int end_offset,
                                   int exit_offset) {
  using castvault::RecorderCacheList;
  std::shared_ptr<Mp4MuxThread> mux;
  std::shared_ptr<castvault::Mp4RecordParams> params;
  bool in_use = false;
  if (!PrepareClip(path, m_highlightWriter, &mux, &params, &in_use)) {
    if (!in_use) return;
    // The running highlight's own path extends it; its one answer stands.
    if (IsHighlightPath(path) &&
        m_cache->StartHighlight(path, start_offset, end_offset, exit_offset, nullptr, nullptr,
                                nullptr, /*may_start=*/false) ==
            RecorderCacheList::HighlightStart::kExtended) {
      return;
    }
    RefuseFile(path, "a file being written uses the path");
    return;
  }
  MarkHighlightPath(path);
  int64_t t0 = platform::now_ms();
  std::wstring extended;
  const RecorderCacheList::HighlightStart started =
      m_cache->StartHighlight(path, start_offset, end_offset, exit_offset, mux, params, &extended);
  int64_t elapsed = platform::now_ms() - t0;
  if (elapsed > 50) Log(3, "RecordManager::StartHighlight too long:%" PRId64 "ms", elapsed);
  if (started == RecorderCacheList::HighlightStart::kExtended) {
    // No file is made under this path: the running highlight grew instead.
    ReleaseFilePath(path);
    Log(3, "RecordManager::StartHighlight extended the running highlight %s",
        platform::WideToUtf8(extended).c_str());
    RefuseFile(path, "the running highlight was extended instead");
  }
}

void RecordManager::StartPlayback(const std::wstring& path, int start_offset, int end_offset) {
  std::shared_ptr<Mp4MuxThread> mux;
  std::shared_ptr<castvault::Mp4RecordParams> params;
  bool in_use = false;
  if (!PrepareClip(path, m_playbackWriter, &mux, &params, &in_use)) {
    if (in_use) RefuseFile(path, "a file being written uses the path");
    return;
  }
  int64_t t0 = platform::now_ms();
  m_cache->StartWriteThread(path, start_offset, end_offset, /*extendable=*/false,
                            /*exit_offset=*/end_offset, mux, params);
  int64_t elapsed = platform::now_ms() - t0;
  if (elapsed > 50) Log(3, "RecordManager::StartPlayback too long:%" PRId64 "ms", elapsed);
}

bool RecordManager::StopHighlight() { return m_cache->StopWirteThread(true); }

bool RecordManager::StopPlayback() { return m_cache->StopWirteThread(false); }

void RecordManager::SetVideoCache(unsigned int ms) {
  m_videoCacheMs = ms;
  m_cache->SetCapacityMs(ms);
}

void RecordManager::SetDiskWarningSpace(unsigned int gigabytes) { m_diskWarningGB = gigabytes; }

bool RecordManager::CheckDiskSpaceEnough(const std::wstring& path) {
  int64_t unset = 0;
  m_diskWarningGB.compare_exchange_strong(unset, castvault::GlobalDiskSpaceInG());
  long long total = 0;
  long long free = 0;
  if (!GetDiskSpace(path, total, free)) return false;
  return free / 1024 / 1048576 >= m_diskWarningGB.load();
}

bool RecordManager::GetDiskSpace(const std::wstring& path, long long& total, long long& free) {
  std::string reason;
  if (path.size() > kMaxPathChars || !castvault::CheckFilePath(path, &reason)) return false;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  if (!platform::GetDiskFreeSpace(platform::WideToUtf8(path), &total_bytes, &free_bytes)) return false;
  total = total_bytes;
  free = free_bytes;
  return true;
}

bool RecordManager::isRecording() { return m_recording || m_cache->IsEnabled(); }

bool RecordManager::isCaching() { return m_cache->IsEnabled(); }

// The file's one answer: its path is free again before the host hears it, so
// the host may reuse it from the callback.
void RecordManager::OnWriteFileError(const std::wstring& path, int error) {
  Log(3, "Write file error:%d,name:%s", error, platform::WideToUtf8(path).c_str());
  ReleaseFilePath(path);
  if (m_errorCallback) m_errorCallback(path, kErrorWriteFile);
}

void RecordManager::OnFileDone(const std::wstring& path) {
  Log(3, "Write file successful:%s", platform::WideToUtf8(path).c_str());
  ReleaseFilePath(path);
  if (m_fileDoneCallback) m_fileDoneCallback(path);
}

bool RecordManager::CheckNewFilePath(const std::wstring& path, bool clip) {
  std::string reason;
  if (!castvault::CheckFilePath(path, &reason) ||
      (clip && !castvault::CheckFilePath(castvault::UnfinishedFilePath(path), &reason))) {
    RefuseFile(path, reason.c_str());
    return false;
  }
  if (!CheckDiskSpaceEnough(path)) {
    if (m_errorCallback) m_errorCallback(path, kErrorDiskSpace);
    return false;
  }
  return true;
}

bool RecordManager::ClaimFilePath(const std::wstring& path, bool clip) {
  std::vector<std::wstring> names{castvault::NormalFilePath(path)};
  if (clip) {
    std::wstring final_path;
    const std::wstring written = castvault::ClipWritePath(path, &final_path);
    if (written != final_path) names.push_back(castvault::NormalFilePath(written));
  }
  std::lock_guard<std::mutex> lock(m_pathLock);
  for (const PathClaim& claim : m_pathClaims) {
    for (const std::wstring& name : names) {
      if (claim.normal == name) return false;
    }
  }
  for (std::wstring& name : names) m_pathClaims.push_back(PathClaim{path, std::move(name), false});
  return true;
}

bool RecordManager::IsHighlightPath(const std::wstring& path) {
  const std::wstring normal = castvault::NormalFilePath(path);
  std::lock_guard<std::mutex> lock(m_pathLock);
  for (const PathClaim& claim : m_pathClaims) {
    if (claim.normal == normal) return claim.highlight;
  }
  return false;
}

void RecordManager::MarkHighlightPath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(m_pathLock);
  for (PathClaim& claim : m_pathClaims) {
    if (claim.given == path) claim.highlight = true;
  }
}

void RecordManager::ReleaseFilePath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(m_pathLock);
  m_pathClaims.erase(std::remove_if(m_pathClaims.begin(), m_pathClaims.end(),
                                    [&](const PathClaim& claim) { return claim.given == path; }),
                     m_pathClaims.end());
}

void RecordManager::RefuseFile(const std::wstring& path, const char* reason) {
  Log(4, "RecordManager refused the file, %s:%s", reason, platform::WideToUtf8(path).c_str());
  if (m_errorCallback) m_errorCallback(path, kErrorWriteFile);
}

int64_t RecordManager::StreamNowMs() {
  if (m_paused || m_syncCount < 2) return INT64_MIN;
  return platform::now_ms() - static_cast<int64_t>(GetSyncTimeStart());
}

// ---------------------------------------------------------------------------
// Frame intake and the stream clock

int RecordManager::PushFrameToEncoder(const RawBuffer& picture, int width, int height) {
  if (m_startFailed) return -1;
  if (m_paused) return 0;
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_videoEncodeThread && m_recordParams && m_recordParams->extradata &&
        m_videoEncodeThread->IsEnabled() && !m_paused && m_syncCount >= 2) {
      result = m_videoEncodeThread->WriteVideoFrame(picture, width, height);
    }
  }
  // A lost encoder is reported outside the main lock: the callback may call
  // back into the library. (Its line came from the encode thread.)
  if (const char* vendor = m_lostEncoderReport.exchange(nullptr)) {
    if (m_encoderStatusCallback) m_encoderStatusCallback(vendor, false, false);
  }
  return result;
}

void RecordManager::VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet,
                                unsigned char* picture, int width, int height) {
  if (!packet) return;
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  if (m_cache->IsEnabled()) m_cache->cacheVideoFrame(keyframe, packet);
  FeedClosingRecording(keyframe, packet, /*video=*/true);
  if (m_videoRecorder) m_videoRecorder->WriteVideo(keyframe, packet, m_recordMux);
}

void RecordManager::AudioRecord(std::shared_ptr<FramePacket> packet) {
  if (!packet) return;
  std::lock_guard<std::recursive_mutex> lock(m_recordLock);
  if (m_cache->IsEnabled()) m_cache->cacheAudioFrame(packet);
  FeedClosingRecording(0, packet, /*video=*/false);
  if (m_videoRecorder) m_videoRecorder->WriteAudio(packet, m_recordMux);
}

int RecordManager::TrySyncStreamStart() {
  std::lock_guard<std::recursive_mutex> lock(m_errorLock);
  m_syncCount += 1;
  if (m_syncCount >= 2) {
    m_syncStart = platform::now_ms();
    Log(3, "TrySyncStreamStart ts:%" PRIu64, static_cast<uint64_t>(m_syncStart.load()));
  }
  return 0;
}

bool RecordManager::IsSyncStreamStart() { return !m_paused && m_syncCount >= 2; }

uint64_t RecordManager::GetSyncTimeStart() {
  return static_cast<uint64_t>(m_syncStart.load() + m_pausedTotal.load());
}

int RecordManager::WriteMp4Header(bool, bool, unsigned char* sps, unsigned int spsSize,
                                  unsigned char* pps, unsigned int ppsSize) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
  if (!m_recordParams) return 0;
  std::vector<uint8_t> record = castvault::BuildAvcDecoderConfig(sps, spsSize, pps, ppsSize);
  if (record.empty()) {
    Log(4, "RecordManager::WriteMp4Header invalid sps/pps size:%u/%u", spsSize, ppsSize);
    return 0;
  }
  // Files already started keep the parameters they were given: the record
  // goes into a fresh copy.
  std::shared_ptr<castvault::Mp4RecordParams> params = castvault::CloneRecordParams(*m_recordParams);
  auto* extradata = params ? static_cast<uint8_t*>(av_mallocz(record.size())) : nullptr;
  if (!extradata) {
    Log(4, "RecordManager::WriteMp4Header out of memory");
    return 0;
  }
  std::memcpy(extradata, record.data(), record.size());
  av_freep(&params->extradata);
  params->extradata = extradata;
  params->extradata_size = static_cast<int32_t>(record.size());
  m_recordParams = params;
  return 0;
}

void RecordManager::SetMp4EncroptInfo(const std::string& user_text, const std::string& sec_text) {
  // m_recordParams is read under m_lock by frame intake and under
  // m_recordLock by the file starts: replacing it takes both.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::lock_guard<std::recursive_mutex> record_lock(m_recordLock);
  m_userText = user_text;
  m_secText = sec_text;
  if (!m_recordParams) return;
  // Files already started keep the texts they began with.
  std::shared_ptr<castvault::Mp4RecordParams> params = castvault::CloneRecordParams(*m_recordParams);
  if (!params) return;
  params->user_text = user_text;
  params->sec_text = sec_text;
  m_recordParams = params;
}

AudioCacheData* RecordManager::getAudioCacheData() { return &m_audioCache; }

// The setters take only m_workerLock, never held while the AAC thread is
// waited for, so the host may call them from its own audio callbacks.
void RecordManager::setGetAudioDataCallback(const std::function<int(void*, int)>& callback) {
  std::lock_guard<std::mutex> lock(m_workerLock);
  m_getAudioData = callback;
  if (m_audioEncodeThread) m_audioEncodeThread->SetGetAudioDataCallback(callback);
}

void RecordManager::setClearAudioDataCallback(const std::function<int()>& callback) {
  std::lock_guard<std::mutex> lock(m_workerLock);
  m_clearAudioData = callback;
  if (m_audioEncodeThread) m_audioEncodeThread->SetClearAudioDataCallback(callback);
}

// Nothing is thrown across the boundary: a failed allocation, in the object
// or in what its constructor makes, gives null.
extern "C" RecordManager* CreateRecordManager() {
  try {
    return new RecordManager();
  } catch (...) {
    return nullptr;
  }
}
