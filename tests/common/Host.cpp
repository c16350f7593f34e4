#include "common/Host.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>

namespace testutil {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kBandPeriod = 64;  // pixels

// One row of BGRA bands, kBandPeriod pixels longer than the picture, so that
// every picture row is a single copy from a moving offset into it.
std::vector<uint8_t> BandRow(int width) {
  std::vector<uint8_t> row(static_cast<size_t>(width + kBandPeriod) * 4);
  for (int x = 0; x < width + kBandPeriod; ++x) {
    const int phase = x % kBandPeriod;
    uint8_t* p = &row[static_cast<size_t>(x) * 4];
    p[0] = static_cast<uint8_t>(phase * 4);
    p[1] = static_cast<uint8_t>(255 - phase * 3);
    p[2] = static_cast<uint8_t>(phase < kBandPeriod / 2 ? 200 : 40);
    p[3] = 255;
  }
  return row;
}

}  // namespace

std::string ConfigText(const EncodeSettings& s) {
  return "{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
         ",\"fps\":" + std::to_string(s.fps) + ",\"vbr\":" + std::to_string(s.video_bitrate_bps) +
         ",\"gopsize\":" + std::to_string(s.fps) + ",\"spr\":" + std::to_string(s.sample_rate) +
         ",\"channels\":" + std::to_string(s.channels) +
         ",\"abr\":" + std::to_string(s.audio_bitrate_bps) +
         ",\"encmode\":0,\"capture_audio\":" + (s.capture_audio ? "true" : "false") + "}";
}

std::string SmallConfig(int width, int height, int fps, bool capture_audio) {
  EncodeSettings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.capture_audio = capture_audio;
  return ConfigText(settings);
}

// A capture device's view of a sine tone: what wall-clock time has produced,
// less what was read or cleared, at most kCapacityMs of it.
struct Host::Tone {
  static constexpr int64_t kCapacityMs = 100;
  static constexpr int64_t kPipCapacityMs = 5000;

  Tone(int rate, int channel_count, double tone_hz, int pip_samples = 0)
      : sample_rate(rate), channels(channel_count), hz(tone_hz), pip_length(pip_samples),
        start(std::chrono::steady_clock::now()) {}

  int64_t CapturedLocked() const {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    return us * sample_rate / 1000000;
  }

  int Read(void* buffer, int bytes) {
    const int frame_bytes = 2 * channels;
    if (!buffer || bytes < frame_bytes) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t captured = CapturedLocked();
    // A device of pips keeps what a starved reader has not taken yet (the
    // pips' places are the measure); the plain tone keeps 100 ms.
    const int64_t capacity = sample_rate * (pip_length > 0 ? kPipCapacityMs : kCapacityMs) / 1000;
    if (captured - position > capacity) position = captured - capacity;
    if (muted) {
      position = captured;
      return 0;
    }
    const int frames = bytes / frame_bytes;
    if (captured - position < frames) return 0;
    auto* out = static_cast<int16_t*>(buffer);
    for (int i = 0; i < frames; ++i) {
      // The phase is taken within one second, where it is exact.
      const int64_t n = (position + i) % sample_rate;
      double value = 0.25 * std::sin(2 * kPi * hz * static_cast<double>(n) / sample_rate);
      if (pip_length > 0) value = PipLocked(position + i);
      const auto sample = static_cast<int16_t>(std::lround(value * 32767));
      for (int c = 0; c < channels; ++c) *out++ = sample;
    }
    std::memset(static_cast<uint8_t*>(buffer) + frames * frame_bytes, 0,
                static_cast<size_t>(bytes - frames * frame_bytes));
    position += frames;
    served += frames;
    return bytes;
  }

  int Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    position = CapturedLocked();
    return 0;
  }

  // A pip starting at the sample being captured now; false while muted.
  bool StartPip() {
    if (pip_length <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (muted) return false;
    pip_starts.push_back(CapturedLocked());
    return true;
  }

  double PipLocked(int64_t n) {
    while (!pip_starts.empty() && n >= pip_starts.front() + pip_length) pip_starts.pop_front();
    if (pip_starts.empty() || n < pip_starts.front()) return 0.0;
    const int64_t k = n - pip_starts.front();
    return 0.5 * std::sin(2 * kPi * hz * static_cast<double>(k) / sample_rate);
  }

  void SetMuted(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    muted = on;
    position = CapturedLocked();
  }

  const int sample_rate;
  const int channels;
  const double hz;
  const int pip_length;  // samples; 0: a continuous tone
  const std::chrono::steady_clock::time_point start;
  mutable std::mutex mutex;
  int64_t position = 0;  // guarded by mutex
  int64_t served = 0;    // guarded by mutex
  bool muted = false;    // guarded by mutex
  std::deque<int64_t> pip_starts;  // guarded by mutex; sample numbers, oldest first
};

Host::Host() {
  manager.m_logCallback = [this](int, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(text));
  };
  manager.m_errorCallback = [this](const std::wstring& path, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(path, code);
    cv_.notify_all();
  };
  manager.m_fileDoneCallback = [this](const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(path);
    cv_.notify_all();
  };
}

Host::~Host() {
  StopPictures();
  manager.StopEncodeCache();
  // The manager outlives the members its callbacks use.
  manager.m_logCallback = nullptr;
  manager.m_errorCallback = nullptr;
  manager.m_fileDoneCallback = nullptr;
}

void Host::StartPictures(int width, int height, int fps) {
  PictureFormat format;
  format.width = width;
  format.height = height;
  format.fps = fps;
  StartPictures(format);
}

void Host::StartPictures(const PictureFormat& format) {
  StopPictures();
  pushing_ = true;
  picture_thread_ = std::thread([this, format] {
    const int width = format.width;
    const int height = format.height;
    const bool i420 = format.type == RAW_BUFFER_I420;
    const int chroma_width = (width + 1) / 2;
    const int chroma_height = (height + 1) / 2;
    const int strides[3] = {width + format.row_padding, chroma_width + format.row_padding,
                            chroma_width + format.row_padding};
    const std::vector<uint8_t> bands = i420 ? std::vector<uint8_t>() : BandRow(width);
    std::vector<uint8_t> luma_stripes;
    if (i420) {
      for (int x = 0; x < width + kBandPeriod; ++x) {
        luma_stripes.push_back(static_cast<uint8_t>(16 + (x % kBandPeriod) * 3));
      }
    }
    std::vector<uint8_t> planes[3];
    if (i420) {
      planes[0].assign(static_cast<size_t>(strides[0]) * height, 255);
      planes[1].assign(static_cast<size_t>(strides[1]) * chroma_height, 255);
      planes[2].assign(static_cast<size_t>(strides[2]) * chroma_height, 255);
      for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < chroma_height; ++y) {
          std::memset(&planes[p][static_cast<size_t>(y) * strides[p]], 128,
                      static_cast<size_t>(chroma_width));
        }
      }
    } else {
      planes[0].resize(static_cast<size_t>(width) * height * 4);
    }

    // A host's render thread runs above normal work; a flash's pip is timed
    // right before the push, so the push must not wait behind other work.
    if (format.flash_every > 0) (void)nice(-5);  // refused without privileges
    auto next = std::chrono::steady_clock::now();
    const auto interval = std::chrono::microseconds(1000000 / format.fps);
    for (int frame = 0; pushing_; ++frame) {
      RawBuffer picture{};
      picture.type = format.type;
      if (i420) {
        const int offset = (frame * 4) % kBandPeriod;
        for (int y = 0; y < height; ++y) {
          std::memcpy(&planes[0][static_cast<size_t>(y) * strides[0]], &luma_stripes[offset],
                      static_cast<size_t>(width));
        }
        for (int p = 0; p < 3; ++p) {
          picture.plane[p] = planes[p].data();
          picture.stride[p] = strides[p];
        }
      } else {
        const bool flash = format.flash_every > 0 && frame % format.flash_every == 0;
        for (int y = 0; y < height; ++y) {
          const int offset = (y + frame * 4) % kBandPeriod;
          if (flash) {
            std::memset(&planes[0][static_cast<size_t>(y) * width * 4], 255,
                        static_cast<size_t>(width) * 4);
          } else {
            std::memcpy(&planes[0][static_cast<size_t>(y) * width * 4],
                        &bands[static_cast<size_t>(offset) * 4], static_cast<size_t>(width) * 4);
          }
        }
        picture.plane[0] = planes[0].data();
        if (flash) {
          flashes_++;
          std::shared_ptr<Tone> tone;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            tone = tone_;
          }
          // The pip starts at the moment the picture goes in.
          if (tone && tone->StartPip()) pips_++;
        }
      }
      const int result = manager.PushFrameToEncoder(picture, width, height);
      pushed_++;
      if (result < 0) failed_++;
      if (result > 0) {
        encoded_++;
        // Under the mutex, so that a waiter between its test and its sleep
        // does not miss it.
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
      }
      next += interval;
      if (format.flash_every > 0) {
        // A host that shows what is on screen now skips the pictures it was
        // too late for instead of pushing them in a burst or back to back.
        // Two pictures in one millisecond would be stamped a frame apart,
        // the second later than pushed.
        const auto now = std::chrono::steady_clock::now();
        while (next < now) {
          next += interval;
          ++frame;
        }
      }
      std::this_thread::sleep_until(next);
    }
  });
}

void Host::StopPictures() {
  pushing_ = false;
  if (picture_thread_.joinable()) picture_thread_.join();
}

void Host::StartTone(int sample_rate, int channels, double hz) {
  auto tone = std::make_shared<Tone>(sample_rate, channels, hz);
  manager.setGetAudioDataCallback([tone](void* buffer, int bytes) { return tone->Read(buffer, bytes); });
  manager.setClearAudioDataCallback([tone] { return tone->Clear(); });
  std::lock_guard<std::mutex> lock(mutex_);
  tone_ = std::move(tone);
}

void Host::StartPips(int sample_rate, int channels, double hz, int pip_ms) {
  auto tone = std::make_shared<Tone>(sample_rate, channels, hz, sample_rate * pip_ms / 1000);
  manager.setGetAudioDataCallback([tone](void* buffer, int bytes) { return tone->Read(buffer, bytes); });
  manager.setClearAudioDataCallback([tone] { return tone->Clear(); });
  std::lock_guard<std::mutex> lock(mutex_);
  tone_ = std::move(tone);
}

void Host::SetToneMuted(bool muted) {
  std::shared_ptr<Tone> tone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tone = tone_;
  }
  if (tone) tone->SetMuted(muted);
}

int64_t Host::tone_samples_served() const {
  std::shared_ptr<Tone> tone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tone = tone_;
  }
  if (!tone) return 0;
  std::lock_guard<std::mutex> lock(tone->mutex);
  return tone->served;
}

bool Host::WaitForFileDone(const std::wstring& path, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout,
                      [&] { return std::find(done_.begin(), done_.end(), path) != done_.end(); });
}

bool Host::WaitForError(int code, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(errors_.begin(), errors_.end(), [&](const auto& e) { return e.second == code; });
  });
}

bool Host::WaitForEncodedPictures(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return encoded_.load() >= count; });
}

std::vector<std::pair<std::wstring, int>> Host::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::wstring> Host::files_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

std::vector<std::string> Host::log_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool Host::Logged(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
}

}  // namespace testutil
