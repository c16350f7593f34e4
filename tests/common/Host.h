// A host for the tests: drives a RecordManager the way an application does,
// with a picture thread pushing moving pictures in real time, an optional
// tone served through the get-audio-data callback at the pace of the wall
// clock, and callbacks recorded for the assertions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castvault/RecordManager.h"

namespace testutil {

// The keys of the configuration text the tests vary; "encmode" is always 0.
struct EncodeSettings {
  int width = 320;
  int height = 240;
  int fps = 30;
  int video_bitrate_bps = 600000;
  int sample_rate = 44100;
  int channels = 2;
  int audio_bitrate_bps = 96000;
  bool capture_audio = false;
};

std::string ConfigText(const EncodeSettings& settings);
std::string SmallConfig(int width = 320, int height = 240, int fps = 30, bool capture_audio = false);

// What the picture thread pushes.
struct PictureFormat {
  int width = 320;
  int height = 240;
  int fps = 30;
  // BGRA: diagonal bands with a period of 64 pixels, moving down. I420:
  // vertical luma stripes with a period of 64 pixels (every row alike),
  // moving sideways, neutral chroma.
  RawBufferType type = RAW_BUFFER_BGRA;
  // I420 only: bytes of padding after every row of each plane, filled with
  // 255, far from the picture's values.
  int row_padding = 0;
  // BGRA only: every flash_every-th picture is white, and while a tone of
  // pips is sounding (StartPips, not muted) a pip starts at the very moment
  // the picture is pushed. 0: no flashes. With flashes, a picture thread that
  // falls behind skips the pictures it missed rather than pushing a burst.
  int flash_every = 0;
};

class Host {
 public:
  Host();
  ~Host();

  RecordManager manager;

  // Picture thread: pushes pictures at the format's rate until StopPictures().
  void StartPictures(const PictureFormat& format);
  void StartPictures(int width, int height, int fps);  // BGRA
  void StopPictures();
  int pictures_encoded() const { return encoded_.load(); }
  // Pictures pushed, and those for which PushFrameToEncoder returned a
  // negative result.
  int pictures_pushed() const { return pushed_.load(); }
  int pictures_failed() const { return failed_.load(); }

  // Serves a sine tone of `hz` as interleaved 16-bit PCM through the
  // manager's audio callbacks, as a capture device would: samples become
  // available as wall-clock time passes, at most 100 ms of them are kept, the
  // clear callback drops what is buffered. Call after StartEncodeCache (the
  // callbacks live in its audio worker).
  void StartTone(int sample_rate, int channels, double hz = 440.0);
  // The same device, silent but for a pip of `pip_ms` at `hz` (amplitude
  // 0.5) from every flash of the picture thread on; it keeps up to 5 s for a
  // starved reader.
  void StartPips(int sample_rate, int channels, double hz = 1000.0, int pip_ms = 20);
  // A muted device captures nothing: reads give nothing, and what it would
  // have captured meanwhile never comes. No pips are sounded while muted.
  void SetToneMuted(bool muted);
  // Samples per channel handed to the library so far.
  int64_t tone_samples_served() const;
  // Flashes pushed (white pictures) and pips sounded with them.
  int flashes() const { return flashes_.load(); }
  int pips() const { return pips_.load(); }

  bool WaitForFileDone(const std::wstring& path, std::chrono::milliseconds timeout);
  bool WaitForError(int code, std::chrono::milliseconds timeout);
  bool WaitForEncodedPictures(int count, std::chrono::milliseconds timeout);

  std::vector<std::pair<std::wstring, int>> errors() const;
  std::vector<std::wstring> files_done() const;
  std::vector<std::string> log_lines() const;
  bool Logged(const std::string& text) const;

 private:
  struct Tone;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::wstring, int>> errors_;
  std::vector<std::wstring> done_;
  std::vector<std::string> lines_;
  std::thread picture_thread_;
  std::atomic<bool> pushing_{false};
  std::atomic<int> encoded_{0};
  std::atomic<int> pushed_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> flashes_{0};
  std::atomic<int> pips_{0};
  std::shared_ptr<Tone> tone_;  // shared with the audio callbacks; guarded by mutex_
};

}  // namespace testutil
