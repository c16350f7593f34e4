// castvault::Mp4Mux: writes one MP4 file at a time through libavformat.
//
// File layout: stream 0 is AAC (created first, time base 1/sample rate),
// stream 1 is H.264 (time base 1/frame rate, refined by the muxer when the
// header is written), the index at the front ("movflags" = "faststart"). Video
// samples are NAL units each behind a 4-byte big-endian length; every key
// frame carries the signed SEI message of SeiUserData.
//
// A file that got no audio packet is given one frame of AAC silence at time 0
// when it is closed, so that its audio stream is not left out.
//
// Timestamps: a packet's pts and dts (ms) minus the stamp's first_frame_pts,
// rescaled to the stream's time base in force after the header; each packet
// lasts one frame (1/fps, or 1024 samples), which the muxer uses for the
// last sample of a track. Audio is
// written with dts = pts (the recorder's rule; the packet's own dts is not
// read); an audio dts below the previous one becomes the previous + 23 ms.
// An audio packet that carries its time in samples (pts_samples, agreeing
// with its pts) is written at exactly that sample less the file's origin.
//
// Crash-safe files (Mp4FileOptions::crash_safe): the file is opened with
// "movflags" = "frag_keyframe+delay_moov+default_base_moof+skip_trailer"
// over a byte stream of our own (FragmentedFileSink, Mp4Finish.h): our ftyp
// and an index room come first, then the muxer's fragmented index (written
// with the first fragment, when the tracks' first times are known, so that
// it keeps the audio's start offset in an edit list), then one fragment per
// video key frame. The muxer keeps a fragment in memory until the next video
// key frame reaches it and then writes it out; after every write that
// produced bytes they are synced to the disk (fdatasync) and the index's
// durations brought up to date, so the file on disk is the header and
// complete fragments only. It is written as "<path>.partial" and renamed to
// its path once the first fragment is synced. When the byte stream fails
// (full disk), the file is cut back to its last complete fragment and given
// up: it still plays. Close writes the last fragment, marks the file closed
// and finishes it in place (FinishInPlace): a few small synced writes turn it
// into an ordinary MP4 whose index points at the samples where they lie. A
// finish that fails or is abandoned leaves the fragmented file, which plays,
// and gives kFragmented.
//
// Shared packets are only read. Every rewrite (Annex B start codes into
// lengths, the SEI insertion) works on a private buffer.
//
// Threads: no lock. Exactly one thread (the owning muxing thread) calls Init,
// the writes and Close, in that order per file; Init may follow Close for the
// next file. The log given to Init is called on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "castvault/ILog.h"
#include "mp4/FfmpegPtr.h"
#include "mp4/FileStream.h"
#include "mp4/Mp4Finish.h"
#include "mp4/Mp4MuxThread.h"

namespace castvault {

struct Mp4RecordParams;
class SeiUserData;

// The AudioSpecificConfig of the AAC stream: AAC LC (object type 2), the
// sampling frequency index of `sample_rate` (or the escape 0xF followed by the
// 24-bit rate), the channel configuration (1 to 6; 8 channels give 7; any
// other count 0), then the sync extension 0x2B7 with object type 5 and SBR
// absent. 44100 Hz stereo gives 12 10 56 E5 00.
std::vector<uint8_t> MakeAudioSpecificConfig(int sample_rate, int channels);

// pts and dts of `packet` from the time base `from` to `to`; an unset
// timestamp stays unset, the duration is left alone.
void RescaleTimestamps(AVPacket* packet, AVRational from, AVRational to);

class Mp4Mux {
 public:
  enum class CloseResult {
    kNothingOpen,  // no file was open (never opened, or its open failed)
    kFinished,     // the trailer was written and the file closed (crash-safe: finished)
    kFragmented,   // crash-safe: the finish failed or was abandoned; the file stays
                   // fragmented and plays up to its last complete fragment (logged
                   // at level 4)
    kFailed,       // no playable file: the trailer failed (a plain file is lost), a
                   // crash-safe file never got a complete fragment, or a file got
                   // no video under require_video (it is removed).
  };

  Mp4Mux();
  // Finishes a file still open (trailer included) without logging.
  ~Mp4Mux();
  Mp4Mux(const Mp4Mux&) = delete;
  Mp4Mux& operator=(const Mp4Mux&) = delete;

  // Opens `path` (UTF-8, handed to FFmpeg unchanged) with the streams that
  // `params` describes; a file still open is closed first. `log` receives the
  // writer's lines (null: the parameters' log). 1 open, -1 failed (logged;
  // Close releases what the failed open left).
  // A failed open removes the file it had created. `options` selects the
  // layout while the file grows (see above).
  int Init(std::shared_ptr<Mp4RecordParams> params, const std::string& path,
           EncodeCommon::ILog* log = nullptr, Mp4FileOptions options = {});

  // 1 written or dropped (a packet FFmpeg refuses is logged and dropped; the
  // file goes on). A key frame whose signing fails is written unsigned, with
  // a level-4 line, and left out of the signature chain. -1 when no file is
  // open, and when the file's byte stream has failed (disk full, I/O error):
  // the file is then given up and later writes return -1 as well.
  int WriteVideo(const StampedPacket& packet);
  int WriteAudio(const StampedPacket& packet);

  // Writes the trailer of an open file and releases everything of it; safe on
  // a writer that never opened. A crash-safe file is then finished in place
  // before this returns (logged as "[mp4] Mp4Mux finishing" and "[mp4] Mp4Mux
  // finished %s ..."). Logs "[mp4] Mp4Mux close".
  CloseResult Close();

  // Asks a finish under way (or the next one of this file) to stop before
  // it switches the file over: the file then stays fragmented and Close
  // gives kFragmented. The one call any thread may make. Cleared by Init.
  void AbandonFinish();
  // What the last finish of a crash-safe file did (timings for the bench).
  const FinishStats& last_finish() const { return m_lastFinish; }

 private:
  int InitFile(const std::string& path);
  // The most bytes an index of `samples` samples can take (plain files).
  int64_t PlainIndexBound(int64_t samples) const;
  // Makes the room libavformat keeps after the ftyp a free box.
  bool MarkPlainRoom(int64_t room);
  int CreateVideoStream();
  int CreateAudioStream();
  // Writes the trailer of an open file and releases everything of the file;
  // `log` false keeps quiet (the destructor: the log may be gone).
  CloseResult Release(bool log);
  // Hands `packet` to the interleaver and logs a refusal (the frame's own
  // times, dts_ms being the dts the frame was written with). False when the
  // byte stream has failed; the file is then given up.
  bool Write(AVPacket* packet, bool video, const FramePacket& frame, int64_t dts_ms,
             int64_t first_frame_pts);
  void LogWriteError(bool video, int code, const FramePacket& frame, int64_t dts_ms,
                     int64_t first_frame_pts);
  // Adds one frame of silence at time 0 to a file that got no audio.
  void WriteSilentAudio(bool log);
  // Crash-safe files: hands the bytes the muxer has written since the last
  // call to the OS and syncs them. False when that fails.
  bool SyncFragments();
  // Crash-safe files: closes a file whose byte stream has failed and cuts it
  // back to the bytes synced last (the header and complete fragments).
  void AbandonFragmentedFile(bool log);
  // Crash-safe files: writes the last fragment and finishes the file.
  CloseResult FinishCrashSafe(bool log);
  // Plain files after their trailer: syncs the file, renames it from its
  // unfinished name and syncs the folder. False (logged, the file removed)
  // when the file cannot be made durable at its path.
  bool MakePlainFileDurable(bool log);
  // Removes the plain file written (never what is not a regular file).
  void RemovePlainFile();
  // Frees the output context (our byte stream, when it is ours, separately).
  void DropContext();

  int32_t m_videoIndex = 1;
  int32_t m_audioIndex = 0;
  OutputContextPtr m_formatCtx;            // the open file; null when closed
  AVStream* m_videoStream = nullptr;       // owned by m_formatCtx
  AVStream* m_audioStream = nullptr;       // owned by m_formatCtx
  std::shared_ptr<Mp4RecordParams> m_params;
  std::unique_ptr<SeiUserData> m_sei;
  int32_t m_seiCount = 0;
  EncodeCommon::ILog* m_log = nullptr;
  bool m_videoChecked = false;
  bool m_annexB = false;
  int32_t m_state = -1;  // 1 open with the header written, -1 closed or failed
  int64_t m_AudioLastDts = 0;  // ms, rebased
  bool m_audioDtsSet = false;  // an audio packet of this file has set m_AudioLastDts
  int64_t m_audioDtsStepMs = 23;  // repair step: one AAC frame, whole ms
  int64_t m_audioSamples = 0;  // audio samples the muxer took in this file
  int64_t m_videoSamples = 0;  // video samples the muxer took in this file
  int64_t m_videoFrameDuration = 0;  // one frame, in the video stream's time base
  int64_t m_audioFrameDuration = 0;  // 1024 samples, in the audio stream's time base
  std::string m_path;           // the open file's path (a plain file's, once finished)
  std::string m_writePath;      // plain: the name the file is written under
  bool m_unfinishedName = false;  // Mp4FileOptions::unfinished_name of the open file
  bool m_ownerNamesFile = false;  // Mp4FileOptions::owner_names_file of the open file
  bool m_requireVideo = false;  // Mp4FileOptions::require_video of the open file
  bool m_crashSafe = false;     // the open file is written as fragments
  std::unique_ptr<platform::File> m_file;  // the open file (crash-safe: for syncs and the cut)
  int64_t m_syncedBytes = 0;    // crash-safe: bytes of the file that are complete and synced
  std::string m_partialPath;    // crash-safe: where the file grows until its first fragment
  bool m_renamed = false;       // crash-safe: the file is at its path
  int m_reveals = 0;            // crash-safe: synced writes of fragments revealed
  int64_t m_roomBytes = 0;      // crash-safe: the index room
  int64_t m_expectedSamples = 0;  // plain: Mp4FileOptions::expected_samples
  int64_t m_plainRoom = 0;        // plain: the room kept for the index after the ftyp (0: none)
  std::unique_ptr<FragmentedFileSink> m_sink;  // crash-safe: the byte stream's target
  struct AvioDeleter {
    void operator()(AVIOContext* context) const {
      if (!context) return;
      av_freep(&context->buffer);
      avio_context_free(&context);
    }
  };
  std::unique_ptr<AVIOContext, AvioDeleter> m_avio;  // crash-safe: the muxer's byte stream
  FileStreamPtr m_plainStream;  // plain: the muxer's byte stream over m_file
  std::atomic<bool> m_abandonFinish{false};  // any thread (AbandonFinish)
  FinishStats m_lastFinish;
};

}  // namespace castvault
