// EncodeCommon::AudioEncoder: turns the host's PCM audio into AAC packets on a
// thread of its own and keeps the audio timeline locked to the stream clock.
//
// The AAC encoding itself is done by an external library loaded at run time
// ("AudioNimbus.dll", i.e. libAudioNimbus.so here) through its entry points
// createEncoder, encodeFrame and destroyEncoder. Everything else reaches the
// encoder through six function objects that the owner fills in before
// InitAudioEncoder():
//   getAudioData   fill the buffer with one frame of PCM; > 0 means delivered
//   clearAudioData discard whatever PCM the source has buffered
//   onThreadStart  called once when the encode thread starts
//   isReady        encoding may run now (false while paused / not synced)
//   getSyncTime    time origin in now_ms milliseconds (stream start plus the
//                  total paused time); packet times are now_ms - origin
//   onPacket       receives each AAC packet
// All six are called on the encode thread only.
//
// Timestamps: every packet carries the stream-clock time of the first sample
// it decodes to, in samples (pts_samples) and rounded to ms (pts = dts).
// Frames lie one frame (frameSize samples) after each other; the library's
// start-up delay (the empty results before its first packet) is taken off,
// so the packet that decodes to a frame carries that frame's time. Where the
// frames lie and the drift correction that keeps them within 0.2 s of the
// stream clock are AudioTimeline's (see there): silence is inserted when the
// audio falls behind, frames are dropped when it runs ahead, the first data
// after a flush or a gap is placed at its capture time, and after more than
// 2 s without data silence is produced up to the whole seconds elapsed. With
// capture off the encoder produces a silent track at real-time pace.
//
// Lifecycle, driven by one control thread: construct, set the function
// objects, SetParams(), InitAudioEncoder(), Start() when that succeeded,
// Stop(). Stop() must not be called from the function objects (the encode
// thread), and the object must not be destroyed while Stop() reports that the
// thread is still running: the thread keeps using this object and its state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "castvault/FramePacket.h"
#include "castvault/ILog.h"

namespace EncodeCommon {

// The bitrate of an AAC-LC stream, whatever the configuration asks.
constexpr int32_t kAacLcBitrate = 128000;

// Audio parameters copied into the encoder's state.
struct AudioEncoderParams {
  int32_t bitrate_bps = 0;      // replaced by kAacLcBitrate when use_aac_lc
  int32_t bits_per_sample = 16;
  int32_t sample_rate = 0;      // Hz
  int32_t channels = 0;         // interleaved channel count
  int32_t frame_size = 2048;    // samples per channel; the library's value wins
  bool capture_audio = false;   // false: silent track at real-time pace
  bool use_aac_lc = false;
};

struct AudioEncoderState;

class AudioEncoder {
 public:
  // Name of the AAC library as the platform's loader resolves it.
  static constexpr const char* kLibraryName = "AudioNimbus.dll";

  // `log` must outlive this object. `library_name` is the module to load
  // ("Name.dll" is resolved as libName.so by the platform's loader).
  explicit AudioEncoder(ILog* log, std::string library_name = kLibraryName);
  ~AudioEncoder();  // stops a running thread first (see the note above)
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  std::function<int32_t(uint8_t* buffer, int32_t bytes)> getAudioData;
  std::function<void()> clearAudioData;
  std::function<void()> onThreadStart;
  std::function<bool()> isReady;
  std::function<uint64_t()> getSyncTime;
  std::function<void(std::shared_ptr<FramePacket> packet)> onPacket;

  // Control thread, while no encode thread runs.
  void SetParams(const AudioEncoderParams& params);

  // Loads the library and creates the encoder. True when initialized (also
  // when it already was). False, with one log line at level 4, when the
  // library, an entry point or the encoder is missing; false without a line
  // when a function object is empty. While not initialized, every read of the
  // encode thread tries again.
  bool InitAudioEncoder();

  // Starts the encode thread. Needs a successful InitAudioEncoder(); false
  // when not initialized, already running, or out of memory.
  bool Start();

  // Ends the encode thread (waits at most 10000 ms), destroys the encoder and
  // frees the buffers. False when the thread did not end in time: it is then
  // detached and everything it uses, this object included, must stay alive.
  bool Stop();

 private:
  void Run();
  void EncodeOnce();
  // Reads or makes one frame into the input; frameBytes when it is to be
  // encoded at the slot left in the state.
  int32_t ReadFrame();
  void EncodeSilentFrame(int64_t slot);
  // Encodes one frame of `pcm` that lies at `slot` into a new packet stamped
  // with the time its samples stand for; null when the library gave nothing
  // usable (logged with `operation`).
  std::shared_ptr<FramePacket> EncodeInput(const uint8_t* pcm, int64_t slot,
                                           const char* operation);
  // After a break in the source's audio: reads the frames it holds back to
  // back (the first is already in the held buffer), places them together,
  // encodes all but the last and leaves that in the input.
  int32_t ReadAnchorFrames(int64_t first_us);
  // Numbers the packet and hands it out.
  void EmitPacket(std::shared_ptr<FramePacket> packet, bool silent);
  void LogFirstPacket(int64_t slot, bool silent);
  // The stream clock now, in microseconds; follows a re-set stream start.
  int64_t StreamNowUs();
  void UpdatePublishFPS(const char* name);
  void ReleaseEncoder();

  std::unique_ptr<AudioEncoderState> m_state;
};

}  // namespace EncodeCommon
