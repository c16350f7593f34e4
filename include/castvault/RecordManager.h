// RecordManager: the recording library's host interface.
//
// A host creates one object with CreateRecordManager(), assigns the four
// callback members, calls StartEncodeCache() with its D3D11 device (or null)
// and a JSON configuration, sets the audio callbacks, pushes pictures with
// PushFrameToEncoder() from its picture thread, drives recordings and clips
// from its control thread, calls StopEncodeCache() and finally deletes the
// object through its virtual destructor. Nothing is thrown across this
// interface.
//
// Threads:
//  - control thread: StartEncodeCache, StopEncodeCache, Start/Stop/Pause/
//    ResumeRecord, StartHighlight, StartPlayback, StopHighlight, StopPlayback,
//    the setters;
//  - picture thread: PushFrameToEncoder (encodes synchronously);
//  - library threads: the AAC encoder thread calls AudioRecord and the audio
//    callbacks; a stopped recording's watcher (started by the first
//    StopRecord that needs it, ended by StopEncodeCache and the destructor)
//    drains the video encoder under the main lock when no picture comes; the muxing threads and clip writer threads call
//    m_fileDoneCallback and m_errorCallback (a start refused at once, -5 or
//    -10, is reported on the calling thread); m_logCallback is called on
//    whatever thread logs.
//
// Host callbacks and what they may call back:
//  - m_logCallback may be called with any of the library's locks held: it
//    must not call into the library.
//  - m_fileDoneCallback, m_errorCallback (muxing threads, or the control
//    thread for a refused start), m_encoderStatusCallback and the
//    audio-started callback (both inside StartEncodeCache; the status
//    callback also on the picture thread inside PushFrameToEncoder for an
//    encoder lost mid-stream) are never called with the main lock held. They may call the queries (isRecording,
//    isCaching, IsSupportD3D11HWEncode, getAudioCacheData), the audio
//    callback setters, SetMp4EncroptInfo, SetVideoCache and
//    SetDiskWarningSpace, StartRecord, StopRecord and the clip calls; they
//    must not call StartEncodeCache, StopEncodeCache or delete the object.
//  - the get-audio-data and clear-audio-data callbacks (AAC thread) may
//    replace the audio callbacks and call the queries; a replacement takes
//    effect at the next read. StopEncodeCache waits for a get-audio-data call
//    in progress (at most 10 s) before it gives up on the AAC thread.
//
// Locks, in the order they are taken: m_lock (frame intake, encoder
// teardown), then m_recordLock (recorder and packet distribution), then the
// replay cache's mutex. m_errorLock guards m_error and the stream-start
// count; m_workerLock guards the AAC worker's pointer for the callback
// setters and is never held while calling out; m_pathLock guards the paths of
// the files being written, is taken last and is never held while calling out.
//
// The order of the virtual operations is part of the binary interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "castvault/AudioCacheData.h"
#include "castvault/D3D11Types.h"
#include "castvault/Export.h"
#include "castvault/FramePacket.h"
#include "castvault/ILog.h"

namespace NIMBUSLIVE {
class Trace;  // the host's trace object; the library keeps the pointer only
}

namespace castvault {
class AudioEncodeThread;
class VideoEncodeThread;
class VideoRecorder;
class RecorderCacheList;
class Mp4MuxThread;
struct Mp4RecordParams;
struct EncodeConfig;
class SigningKey;
}  // namespace castvault

class CASTVAULT_API RecordManager : public EncodeCommon::ILog {
 public:
  // Host callbacks, assigned by the host before StartEncodeCache.
  // Codes of m_errorCallback: -5 not enough free disk space, -10 the file
  // could not be opened or written.
  std::function<void(const std::wstring& path, int code)> m_errorCallback;
  std::function<void(const std::wstring& path)> m_fileDoneCallback;
  std::function<void(int level, std::string text)> m_logCallback;
  std::function<void(std::string vendor, bool ok, bool driverOutdated)> m_encoderStatusCallback;

  RecordManager();
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  ~RecordManager() override;
  // Formats into a 1024-byte buffer (cut at 1023 characters), hands the line
  // to m_logCallback when set and returns it.
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  // Stops the clip writers and the muxing threads, stops the AAC thread and
  // destroys the video encoder. Idempotent.
  virtual void Destroy();
  // Builds the AVC decoder configuration record from SPS and PPS, each behind
  // a 4-byte prefix. Always 0.
  virtual int WriteMp4Header(bool, bool, unsigned char* sps, unsigned int spsSize,
                             unsigned char* pps, unsigned int ppsSize);
  // Texts of the SEI user data written into every key frame of the files
  // started after the call. They stay for the life of the object, across
  // restarts of the encode cache; a call before StartEncodeCache counts.
  virtual void SetMp4EncroptInfo(const std::string& user_text, const std::string& sec_text);
  // 0 started, -1 refused: for low disk space (the host also gets code -5),
  // or for a path the system cannot take as given or one a file being
  // written already uses (code -10, with a log line saying why). The same
  // refusals apply to both clip kinds, reported on the calling thread.
  // Without a running encode cache it is refused too (the host also gets
  // code -10). A start while a recording runs finishes that one first; the
  // new one is never paused.
  virtual int StartRecord(const std::wstring& path);
  // Length of the recording in ms less the time it spent paused; 0 when none
  // ran. A recording that StopEncodeCache finished is still reported here
  // once. A stop while paused ends the pause: pictures flow again. Returns
  // at once; the file takes the pictures pushed before the stop that the
  // encoder still holds: while pictures flow they come out with the next
  // ones, and once no picture has come for two frame intervals the encoder
  // is drained (its next picture is then an IDR frame).
  virtual int StopRecord();
  // Pause the running recording: the stream clock stands still and no
  // picture or audio is encoded until ResumeRecord (or StopRecord). Without
  // a running recording the call is ignored with a log line. The clock's
  // offset only grows for the life of the encode cache, so the replay cache
  // and its clips keep their history across a pause and a stop.
  virtual void PauseRecord();
  virtual void ResumeRecord();
  // Checks the configuration (README, "Configuration"), starts the audio and
  // video workers and switches the replay cache on. onAudioStarted is called
  // once on the calling thread before this returns: true when the encode
  // cache runs, false when the start failed (text not JSON or empty, a value
  // out of range, the AAC encoder or every video encoder refusing). A failed
  // start leaves nothing running: isCaching() is false, PushFrameToEncoder
  // returns -1, recordings and clips are refused at once with -10, until a
  // later start succeeds or StopEncodeCache. While an encode cache runs, a
  // further call only re-reads "VideoCacheMs" (a refused text changes
  // nothing, and the callback gets false).
  virtual void StartEncodeCache(ID3D11Device* device, ID3D11DeviceContext* context,
                                const std::string& config,
                                std::function<void(bool)> onAudioStarted);
  // Offsets in ms relative to the newest cached video frame. A highlight
  // request while a highlight is being written extends it: with the running
  // highlight's path nothing more is reported for it; under another path
  // that path is answered -10 at once (no file is made for it). The running
  // highlight's path asked once it has taken its last packet (its file is
  // being ended) is answered -10 at once with its own line; its file-done
  // still comes. A clip asked for while nothing with video is cached is
  // answered -10 at once.
  virtual void StartHighlight(const std::wstring& path, int start_offset, int end_offset,
                              int exit_offset);
  virtual void StartPlayback(const std::wstring& path, int start_offset, int end_offset);
  virtual bool StopHighlight();
  virtual bool StopPlayback();
  // Finishes the running recording and stops every worker. Returns within
  // the bound the README states whatever the disk does: a recording whose
  // muxing thread is stuck in a write is answered as its file stands.
  virtual void StopEncodeCache();
  // True while the open encoder takes Direct3D 11 textures. It turns false
  // when that encoder is lost mid-stream (a GPU device failing, the encoder
  // no longer answering); the host is then also told through
  // m_encoderStatusCallback (vendor, ok false), on its picture thread inside
  // the PushFrameToEncoder call that found it, and pictures are refused with
  // -1 until the host restarts the encode cache (StopEncodeCache, then
  // StartEncodeCache), which opens the next working encoder.
  virtual bool IsSupportD3D11HWEncode() const;
  virtual void SetVideoCache(unsigned int ms);
  virtual void SetDiskWarningSpace(unsigned int gigabytes);
  // Encodes one picture: bytes of the packet produced, 0 for none, negative
  // on an encoder error. A GPU device holds the calling thread at most 1.5 s
  // (plus the picture's own work): a GPU encoder call not done by then is
  // left to the library's own thread and the encoder counts as lost (see
  // IsSupportD3D11HWEncode).
  // Every picture kind is taken by every encoder: memory pictures for an
  // encoder that takes textures (IsSupportD3D11HWEncode true) are uploaded
  // into a texture on a device of the library's own, on the adapter of the
  // host's device, on this thread. A texture for an encoder that takes
  // memory pictures is refused (-1): the host reads it back itself.
  // Colour: BGRA pictures and textures are full-range RGB and are converted
  // with the BT.709 matrix to limited range (Y 16-235) on every encoder
  // path. I420 pictures are taken as they are and must already be BT.709
  // limited range. Every file's SPS says so (BT.709 primaries, transfer and
  // matrix, limited range), so players show the colours the host drew.
  // Textures (RAW_BUFFER_TEXTURE): the GPU reads them later than the call,
  // as GPUs do. Before the call the host must have submitted the work that
  // drew the picture (ID3D11DeviceContext::Flush on the context that drew
  // it; with a keyed mutex, ReleaseSync); it must not draw into that texture
  // again until the call returns, and may then, whatever the library's GPU
  // still has to do with it. A texture the host shares (its handle in
  // shared_handle, or made with D3D11_RESOURCE_MISC_SHARED) is read on a
  // device of the library's own. On the Quick Sync path a texture without a
  // shared handle is copied once in the host's immediate context, under the
  // device's ID3D10Multithread lock (Enter/Leave): a host that uses that
  // context on another thread meanwhile turns SetMultithreadProtected on or
  // holds the same lock around its own calls.
  virtual int PushFrameToEncoder(const RawBuffer& picture, int width, int height);
  virtual void VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet,
                           unsigned char* picture, int width, int height);
  virtual void SetTrace(NIMBUSLIVE::Trace* trace);
  virtual bool isRecording();
  virtual bool isCaching();
  virtual AudioCacheData* getAudioCacheData();
  // The audio callbacks stay in force for the life of the object, across
  // restarts of the encode cache; one set before StartEncodeCache counts.
  virtual void setGetAudioDataCallback(const std::function<int(void*, int)>& callback);
  virtual void setClearAudioDataCallback(const std::function<int()>& callback);

  void AudioRecord(std::shared_ptr<FramePacket> packet);
  bool CheckDiskSpaceEnough(const std::wstring& path);
  bool GetDiskSpace(const std::wstring& path, long long& total, long long& free);
  void SetError(int code);
  int TrySyncStreamStart();
  bool IsSyncStreamStart();
  uint64_t GetSyncTimeStart();
  static void MaskLog(int level, const char* text, void* user);

  // The video encode loop's narrow view of this object (defined inside the
  // library; a host cannot use it).
  class EncodeOwner;

 private:

  // Creates the workers that are absent from a checked configuration; false
  // when the AAC encoder or every video encoder refused.
  bool createEncodeThread(ID3D11Device* device, ID3D11DeviceContext* context,
                          const castvault::EncodeConfig& config);
  // A start that failed with nothing running: the failed state and the
  // host's callback with false.
  void FailStart(const std::function<void(bool)>& onAudioStarted);
  int getEncmode(ID3D11Device* device);
  void OnFileDone(const std::wstring& path);
  void OnWriteFileError(const std::wstring& path, int error);
  std::shared_ptr<castvault::Mp4MuxThread> MakeMuxThread();
  // The disk check (-5 to the host when it fails) and the clip kind's muxing
  // thread, made on first use, with the current stream parameters.
  // Closes the running recording under m_recordLock: stop command to its
  // muxing thread, recorder deleted, pause state reset. The recording's
  // length in ms, or -1 when none ran.
  int FinishRecording(bool close_at_now = false);
  // StopRecord while pictures flow: the recording takes the packets of the
  // moments before the stop that the encoders still hold, then finishes
  // (FinishClosingRecording) once it has them or its wait ran out.
  void CloseRecordingAtNow();
  void FinishClosingRecording();
  void FeedClosingRecording(int keyframe, const std::shared_ptr<FramePacket>& packet, bool video);
  // One look of the closing recording's watcher: finishes the recording at
  // its deadline, or drains the video encoder once no picture has come for
  // two frame intervals. The ms until the next look; -1 when nothing is
  // left to watch. Takes m_lock, then m_recordLock; called without locks.
  int64_t WatchClosingRecording();
  // Replaces the stream parameters under both locks.
  void SetRecordParams(std::shared_ptr<castvault::Mp4RecordParams> params);
  // Also the path checks (CheckNewFilePath) and the claim of the path; false
  // when the request is refused (reported), or, with *in_use set and nothing
  // reported, when a file being written holds the path.
  bool PrepareClip(const std::wstring& path, std::shared_ptr<castvault::Mp4MuxThread>& writer,
                   std::shared_ptr<castvault::Mp4MuxThread>* mux,
                   std::shared_ptr<castvault::Mp4RecordParams>* params, bool* in_use);
  // The checks of every file start before anything is written: a path the
  // system takes as given (-10 and a log line otherwise) and, after it, the
  // disk space (-5). Reported on the calling thread; false when refused.
  bool CheckNewFilePath(const std::wstring& path, bool clip);
  // Claims `path` (and for a clip its unfinished name) for a file being
  // written; false when a file being written holds it. m_pathLock.
  bool ClaimFilePath(const std::wstring& path, bool clip);
  // True when the claim holding `path` is the running highlight's.
  bool IsHighlightPath(const std::wstring& path);
  void MarkHighlightPath(const std::wstring& path);
  // Gives the claims of `path` (as the host gave it) back: its answer came.
  void ReleaseFilePath(const std::wstring& path);
  // Answers a request -10 on the calling thread with a line saying why.
  void RefuseFile(const std::wstring& path, const char* reason);
  // The stream clock now, for the replay cache; INT64_MIN while paused or
  // before the streams have started (it stands still then).
  int64_t StreamNowMs();

  std::atomic<NIMBUSLIVE::Trace*> m_trace{nullptr};
  int32_t m_error = 0;                      // guarded by m_errorLock
  std::atomic<int64_t> m_syncStart{0};      // written under m_errorLock
  std::atomic<int32_t> m_syncCount{0};      // written under m_errorLock
  std::recursive_mutex m_errorLock;
  castvault::AudioEncodeThread* m_audioEncodeThread = nullptr;  // written under m_workerLock
  std::shared_ptr<castvault::Mp4RecordParams> m_recordParams;  // replaced under m_lock and m_recordLock, never written in place
  castvault::VideoEncodeThread* m_videoEncodeThread = nullptr;
  std::recursive_mutex m_lock;
  std::recursive_mutex m_recordLock;
  castvault::VideoRecorder* m_videoRecorder = nullptr;  // guarded by m_recordLock
  uint32_t m_recordStartTime = 0;  // guarded by m_recordLock
  std::atomic<bool> m_paused{false};  // written under m_recordLock
  uint32_t m_pauseStartTime = 0;      // guarded by m_recordLock
  // The stream clock's offset: every pause since the encode cache started.
  // Only grows until Destroy.
  std::atomic<int64_t> m_pausedTotal{0};  // written under m_recordLock
  std::unique_ptr<castvault::RecorderCacheList> m_cache;
  AudioCacheData m_audioCache;
  std::atomic<bool> m_recording{false};
  std::atomic<int64_t> m_videoCacheMs{60000};  // set from callbacks too
  std::atomic<int64_t> m_diskWarningGB{0};     // set from callbacks too
  std::shared_ptr<castvault::Mp4MuxThread> m_recordMux;        // guarded by m_recordLock
  std::shared_ptr<castvault::Mp4MuxThread> m_highlightWriter;
  std::shared_ptr<castvault::Mp4MuxThread> m_playbackWriter;
  std::wstring m_recordPath;                                   // guarded by m_recordLock
  // Members added after the original layout.
  std::mutex m_workerLock;
  std::atomic<bool> m_d3d11Active{false};  // the open encoder takes textures
  int m_finishedRecordMs = -1;             // guarded by m_recordLock; set by teardown
  std::atomic<bool> m_crashSafeRecording{true};  // "crash_safe_recording" of the last StartEncodeCache
  // A path used by a file being written, as the host gave it and in its
  // normal form (a clip holds its unfinished name too). Held from the start
  // request until the file's one answer.
  struct PathClaim {
    std::wstring given;
    std::wstring normal;
    bool highlight = false;  // the running highlight's
  };
  std::mutex m_pathLock;
  std::vector<PathClaim> m_pathClaims;  // guarded by m_pathLock
  // A stopped recording waiting for its last packets; guarded by m_recordLock.
  castvault::VideoRecorder* m_closingRecorder = nullptr;
  std::wstring m_closingPath;
  int64_t m_closingDeadlineMs = 0;  // platform::now_ms() past which it finishes as it is
  int64_t m_recordPausedMs = 0;  // guarded by m_recordLock; pauses of the running recording
  // The watcher of a stopped recording whose last pictures the encoder may
  // still hold (defined in RecordManager.cpp).
  class ClosingWatch;
  std::unique_ptr<ClosingWatch> m_closingWatch;  // made by the constructor
  uint64_t m_closingGeneration = 0;              // guarded by m_recordLock; one per stop
  bool m_closingDrained = false;                 // guarded by m_recordLock
  std::atomic<int64_t> m_lastPictureMs{0};       // platform::now_ms() of the last picture encoded
  // The last StartEncodeCache failed and nothing runs; cleared by a start
  // that succeeds and by StopEncodeCache.
  std::atomic<bool> m_startFailed{false};
  // The vendor of a hardware encoder lost mid-stream whose report to
  // m_encoderStatusCallback is due; PushFrameToEncoder delivers it after it
  // let go of m_lock. A static text, or null.
  std::atomic<const char*> m_lostEncoderReport{nullptr};
  // The host's texts and audio callbacks, kept for every later start.
  std::string m_userText;  // guarded by m_recordLock
  std::string m_secText;   // guarded by m_recordLock
  // The key of "signing_key_file" (null without it); dropped, and so wiped,
  // when the encode cache stops and the last file signed with it is done.
  std::shared_ptr<const castvault::SigningKey> m_signingKey;  // guarded by m_recordLock
  std::function<int(void*, int)> m_getAudioData;  // guarded by m_workerLock
  std::function<int()> m_clearAudioData;          // guarded by m_workerLock
};

extern "C" CASTVAULT_API RecordManager* CreateRecordManager();
