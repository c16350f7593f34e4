/*
 * Produces interleaved 16-bit PCM for the demo in one of two ways: a synthetic tone with a 1 kHz
 * pip each second, or a WAV file read wholly into memory and looped. Both sit behind
 * AudioGenerator, whose Generate builds any span of frames from an absolute frame index.
 * OpenWavGenerator walks the RIFF chunks and accepts only 16-bit PCM at an AAC rate. PacedCapture
 * wraps a generator to act like a live device. After Start, it counts the frames that wall-clock
 * time would have produced and serves a Read only when the whole request is available. It drops
 * backlog beyond one second, and all its state is guarded by one mutex.
 */
#include "AudioSource.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Text.h"

namespace demo {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Each sample depends only on its frame index, so any position can be rebuilt without state.
class ToneGenerator final : public AudioGenerator {
 public:
  ToneGenerator(int sample_rate, int channels, double hz)
      : sample_rate_(sample_rate), channels_(channels), hz_(hz) {}

  int sample_rate() const override { return sample_rate_; }
  int channels() const override { return channels_; }
  std::string Describe() const override {
    return Format("%g Hz tone with a 1 kHz pip every second, %d Hz, %d channel%s", hz_,
                  sample_rate_, channels_, channels_ == 1 ? "" : "s");
  }

  void Generate(int64_t first, int frames, int16_t* out) override {
    // Each pip lasts 60 ms: at 48000 Hz, that is 2880 frames.
    const int64_t pip_frames = sample_rate_ * 60 / 1000;
    for (int i = 0; i < frames; ++i) {
      const int64_t n = first + i;
      // The phase is taken modulo one second so that it stays exact for long runs.
      const double t = static_cast<double>(n % sample_rate_) / sample_rate_;
      const bool pip = n % sample_rate_ < pip_frames;
      // Amplitude is a quarter of full scale, a peak of about 8192. The same value is written to
      // every channel of the frame.
      const double value = 0.25 * std::sin(2 * kPi * (pip ? 1000.0 : hz_) * t);
      const auto sample = static_cast<int16_t>(std::lround(value * 32767));
      for (int c = 0; c < channels_; ++c) *out++ = sample;
    }
  }

 private:
  const int sample_rate_;
  const int channels_;
  const double hz_;
};

// Holds every sample in memory. frames_ counts whole frames (samples / channels) and is the loop
// length.
class WavGenerator final : public AudioGenerator {
 public:
  WavGenerator(std::string path, int sample_rate, int channels, std::vector<int16_t> samples)
      : path_(std::move(path)), sample_rate_(sample_rate), channels_(channels),
        samples_(std::move(samples)),
        frames_(static_cast<int64_t>(samples_.size()) / channels) {}

  int sample_rate() const override { return sample_rate_; }
  int channels() const override { return channels_; }
  std::string Describe() const override {
    return Format("WAV %s, %.2f s of 16-bit PCM, %d Hz, %d channel%s (looped)", path_.c_str(),
                  static_cast<double>(frames_) / sample_rate_, sample_rate_, channels_,
                  channels_ == 1 ? "" : "s");
  }

  void Generate(int64_t first, int frames, int16_t* out) override {
    // Positions wrap modulo the file length. Example: 1000 frames and first = 2500 start at frame
    // 500. OpenWavGenerator never builds one with frames_ below 1, so the modulo is never by zero.
    int64_t at = first % frames_;
    for (int i = 0; i < frames; ++i) {
      std::memcpy(out, &samples_[static_cast<size_t>(at * channels_)],
                  sizeof(int16_t) * channels_);
      out += channels_;
      if (++at == frames_) at = 0;
    }
  }

 private:
  const std::string path_;
  const int sample_rate_;
  const int channels_;
  const std::vector<int16_t> samples_;
  const int64_t frames_;
};

// Assembles the value byte by byte, so the result is little-endian whatever the host order.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Deleter that lets unique_ptr close the file on every early return of OpenWavGenerator.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};

// The thirteen rates of the AAC sampling-frequency table. Any other rate is refused when a WAV
// file is opened.
bool IsAacRate(uint32_t hz) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  for (uint32_t rate : kRates) {
    if (rate == hz) return true;
  }
  return false;
}

// Caps the data chunk at 1 GiB, which bounds the sample vector built in memory.
constexpr int64_t kMaxWavDataBytes = int64_t{1} << 30;

}  // namespace

std::unique_ptr<AudioGenerator> MakeToneGenerator(int sample_rate, int channels, double hz) {
  return std::make_unique<ToneGenerator>(sample_rate, channels, hz);
}

// On every nullptr return, *error holds a message naming the path. stat is called first so that
// directories and other non-regular files are refused before fopen.
std::unique_ptr<AudioGenerator> OpenWavGenerator(const std::string& path, std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    *error = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = Format("cannot read %s: not a regular file", path.c_str());
    return nullptr;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  const auto file_size = static_cast<int64_t>(info.st_size);
  // The 12-byte RIFF header holds a tag, the total size, and "WAVE".
  uint8_t riff[12];
  if (std::fread(riff, 1, sizeof(riff), file.get()) != sizeof(riff) ||
      std::memcmp(riff + 8, "WAVE", 4) != 0 ||
      (std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RF64", 4) != 0)) {
    *error = Format("%s is not a WAV file (no RIFF/WAVE header)", path.c_str());
    return nullptr;
  }
  // RF64 passes the check above only so that it gets its own message here.
  if (std::memcmp(riff, "RF64", 4) == 0) {
    *error = Format("%s is an RF64 file; only plain RIFF WAV files are supported", path.c_str());
    return nullptr;
  }

  bool have_format = false;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  int64_t data_offset = -1;
  int64_t data_bytes = 0;
  // Chunks follow the 12-byte header; each starts with a 4-byte tag and a little-endian 32-bit
  // body size.
  int64_t position = 12;
  while (position + 8 <= file_size) {
    uint8_t chunk[8];
    if (fseeko(file.get(), position, SEEK_SET) != 0 ||
        std::fread(chunk, 1, sizeof(chunk), file.get()) != sizeof(chunk)) {
      break;
    }
    // The unsigned 32-bit size is widened to 64 bits, so body + size cannot overflow.
    const int64_t size = Le32(chunk + 4);
    const int64_t body = position + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fmt[40] = {};
      if (size < 16) {
        *error = Format("%s: the fmt chunk is too short (%lld bytes)", path.c_str(),
                        static_cast<long long>(size));
        return nullptr;
      }
      // At most 40 bytes of fmt are read. The sub-format tag of an extensible header, at offset
      // 24, needs at least 26.
      const size_t wanted = size < 40 ? static_cast<size_t>(size) : 40;
      if (std::fread(fmt, 1, wanted, file.get()) != wanted) {
        *error = Format("%s: the fmt chunk is cut off", path.c_str());
        return nullptr;
      }
      uint16_t tag = Le16(fmt);
      channels = Le16(fmt + 2);
      sample_rate = Le32(fmt + 4);
      const uint16_t block_align = Le16(fmt + 12);
      const uint16_t bits = Le16(fmt + 14);
      if (tag == 0xFFFE && wanted >= 26) tag = Le16(fmt + 24);  // WAVE_FORMAT_EXTENSIBLE sub-format
      if (tag != 1) {
        *error = Format("%s: format tag 0x%04X is not PCM; only 16-bit PCM WAV files are "
                        "supported (no float or compressed audio)",
                        path.c_str(), tag);
        return nullptr;
      }
      if (bits != 16) {
        *error = Format("%s: %u-bit PCM; only 16-bit PCM WAV files are supported", path.c_str(),
                        bits);
        return nullptr;
      }
      if (channels < 1 || channels > 8) {
        *error = Format("%s: %u channels; 1 to 8 are supported", path.c_str(), channels);
        return nullptr;
      }
      // One frame of 16-bit samples is 2 bytes per channel; stereo must therefore give 4.
      if (block_align != channels * 2) {
        *error = Format("%s: block alignment %u does not match %u channels of 16 bits",
                        path.c_str(), block_align, channels);
        return nullptr;
      }
      if (!IsAacRate(sample_rate)) {
        *error = Format("%s: %u Hz is not an AAC sample rate (8000 ... 96000, e.g. 44100 or "
                        "48000)",
                        path.c_str(), sample_rate);
        return nullptr;
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data_offset = body;
      // Streamed files may leave the size at 0 or 0xFFFFFFFF: take what is there.
      data_bytes = size;
      // Example: in a 1000-byte file with the data body at 44 and a size of 0xFFFFFFFF, data_bytes
      // becomes 956.
      if (size == 0 || body + size > file_size) data_bytes = file_size - body;
    }
    // Scanning stops once both chunks are found, in either order, so chunks after them are never
    // read.
    if (have_format && data_offset >= 0) break;
    // Example: a 9-byte body puts the next chunk at body + 10.
    position = body + size + (size & 1);  // chunks are padded to an even size
  }
  if (!have_format) {
    *error = Format("%s: no fmt chunk", path.c_str());
    return nullptr;
  }
  if (data_offset < 0) {
    *error = Format("%s: no data chunk", path.c_str());
    return nullptr;
  }
  if (data_bytes > kMaxWavDataBytes) {
    *error = Format("%s: more than 1 GiB of samples; use a shorter file", path.c_str());
    return nullptr;
  }
  // A partial trailing frame is dropped: 1001 bytes of stereo give 250 frames.
  const int64_t frames = data_bytes / (channels * 2);
  if (frames < 1) {
    *error = Format("%s holds no samples", path.c_str());
    return nullptr;
  }
  std::vector<int16_t> samples(static_cast<size_t>(frames * channels));
  const size_t bytes = samples.size() * sizeof(int16_t);
  if (fseeko(file.get(), data_offset, SEEK_SET) != 0 ||
      std::fread(samples.data(), 1, bytes, file.get()) != bytes) {
    *error = Format("%s: cannot read the samples", path.c_str());
    return nullptr;
  }
  // WAV samples are little-endian, as this machine is.
  return std::make_unique<WavGenerator>(path, static_cast<int>(sample_rate), channels,
                                        std::move(samples));
}

// The generator must be non-null, since it is dereferenced here. The backlog capacity is one
// second of frames.
PacedCapture::PacedCapture(std::unique_ptr<AudioGenerator> generator)
    : generator_(std::move(generator)),
      frame_bytes_(2 * generator_->channels()),
      capacity_frames_(generator_->sample_rate()) {}

// Restarting is allowed: reading begins again at frame 0 from the new start time.
void PacedCapture::Start(std::chrono::steady_clock::time_point start) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  start_ = start;
  read_position_ = 0;
}

// Must be called with mutex_ held. Example: 1.5 s elapsed at 48000 Hz gives 1500000 µs * 48000 /
// 1000000 = 72000 frames.
int64_t PacedCapture::CapturedLocked() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // ns * rate / 1e9 without overflow for any realistic run length.
  return ns / 1000 * generator_->sample_rate() / 1000000;
}

// Serves all or nothing: either `bytes` is filled and returned, or 0 is returned and the read
// position stays put.
int PacedCapture::Read(void* buffer, int bytes) {
  if (!buffer || bytes <= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) {
    ++stats_.calls_empty;
    return 0;
  }
  const int64_t captured = CapturedLocked();
  // Example: with 100000 frames captured, 40000 read and a capacity of 48000, 12000 frames are
  // counted as overrun and reading resumes at 52000.
  if (captured - read_position_ > capacity_frames_) {
    stats_.frames_overrun += captured - capacity_frames_ - read_position_;
    read_position_ = captured - capacity_frames_;
  }
  // Only whole frames are generated. Example: 4099 bytes of stereo give 1024 frames, and the 3
  // leftover bytes are zero-filled below.
  const int frames = bytes / frame_bytes_;
  // Too few frames have arrived yet, so the caller gets 0 and may ask again once time catches up.
  if (captured - read_position_ < frames) {
    ++stats_.calls_empty;
    return 0;
  }
  auto* out = static_cast<int16_t*>(buffer);
  generator_->Generate(read_position_, frames, out);
  const int tail = bytes - frames * frame_bytes_;
  if (tail > 0) std::memset(static_cast<uint8_t*>(buffer) + frames * frame_bytes_, 0, tail);
  read_position_ += frames;
  stats_.frames_delivered += frames;
  ++stats_.calls_served;
  return bytes;
}

// Skips to the present, discarding the backlog. Before Start, it only counts the call.
int PacedCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) read_position_ = CapturedLocked();
  ++stats_.clears;
  return 0;
}

// Returns a copy taken under the lock, so the figures are consistent with one another.
CaptureStats PacedCapture::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

}  // namespace demo
