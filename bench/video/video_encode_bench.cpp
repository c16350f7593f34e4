// Throughput of the memory-picture road: BGRA pictures through
// castvault::VideoEncodeThread::WriteVideoFrame (BT.709 conversion + x264),
// and the conversion alone on the same pictures, against libyuv's
// ARGBToI420 (BT.601, which has no BT.709 variant in Debian's libyuv).
//
//   video_encode_bench generate WIDTHxHEIGHT FRAMES FILE
//       writes FRAMES BGRA pictures of a moving test pattern to FILE (raw,
//       row pitch width * 4), the input of both this program and ffmpeg.
//   video_encode_bench encode WIDTHxHEIGHT BITRATE_BPS FILE
//       loads every picture of FILE, times the conversion alone, then
//       pushes them through a VideoEncodeThread on x264 at the picture size.
//
// Results go to standard output as key=value pairs on one line: fps is
// frames out per wall-clock second, cpu_ms the CPU time (all threads) per
// picture, convert_ms and convert_cpu_ms the conversion alone per picture in
// wall and thread CPU time (libyuv_...: libyuv's ARGBToI420 on the same
// pictures); the two shares put the conversion against the wall time and
// the CPU time of a picture.
#include <libyuv/convert.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "castvault/RecordManager.h"
#include "platform/colour/BgraToYuv.h"
#include "video/VideoEncodeThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// User + system time of every thread of the process, in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread, in seconds: the conversions' own cost,
// which other load on the machine disturbs far less than wall time.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ParseSize(const char* text, int* width, int* height) {
  return std::sscanf(text, "%dx%d", width, height) == 2 && *width > 0 && *height > 0 &&
         *width % 2 == 0 && *height % 2 == 0;
}

// A pattern that keeps x264 busy the way screen and game content does:
// colour cells sliding sideways, a diagonal gradient, a bouncing square and
// a little fixed-seed grain.
void DrawPicture(int width, int height, int frame, uint8_t* bgra) {
  static const uint8_t kCells[8][3] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},   {255, 255, 255},
                                       {0, 0, 0},     {0, 255, 255}, {255, 255, 0}, {255, 0, 255}};
  const int shift = frame * 6;
  const int square = height / 5;
  const int square_x = (frame * 11) % (width - square);
  const int bounce = frame % (2 * (height - square));
  const int square_y = bounce < height - square ? bounce : 2 * (height - square) - bounce;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bgra + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const int sx = (x + shift) % width;
      const uint8_t* cell = kCells[(y * 2 / height) * 4 + sx * 4 / width];
      const int gradient = ((x + y + frame * 3) & 0xFF) / 4;
      uint32_t hash = static_cast<uint32_t>(x * 73856093) ^ static_cast<uint32_t>(y * 19349663) ^
                      static_cast<uint32_t>(frame * 83492791);
      hash ^= hash >> 13;
      hash *= 0x5bd1e995u;
      const int grain = static_cast<int>(hash >> 28) - 8;
      const bool in_square = x >= square_x && x < square_x + square && y >= square_y &&
                             y < square_y + square;
      for (int c = 0; c < 3; ++c) {
        int v = in_square ? 240 - c * 60 : cell[c] * 3 / 4 + gradient + grain;
        row[x * 4 + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
      row[x * 4 + 3] = 255;
    }
  }
}

int Generate(int width, int height, int frames, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
  for (int i = 0; i < frames; ++i) {
    DrawPicture(width, height, i, picture.data());
    if (std::fwrite(picture.data(), 1, picture.size(), out) != picture.size()) {
      std::fclose(out);
      std::fprintf(stderr, "short write to %s\n", path);
      return 1;
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

int Encode(int width, int height, int bitrate_bps, const char* path) {
  const size_t picture_bytes = static_cast<size_t>(width) * height * 4;
  std::vector<uint8_t> pictures;
  {
    FILE* in = std::fopen(path, "rb");
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    std::fseek(in, 0, SEEK_END);
    const long bytes = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    pictures.resize(static_cast<size_t>(bytes) / picture_bytes * picture_bytes);
    const size_t got = std::fread(pictures.data(), 1, pictures.size(), in);
    std::fclose(in);
    if (got != pictures.size() || pictures.empty()) {
      std::fprintf(stderr, "cannot read the pictures of %s\n", path);
      return 1;
    }
  }
  const int frames = static_cast<int>(pictures.size() / picture_bytes);
  auto picture_at = [&](int i) { return pictures.data() + static_cast<size_t>(i) * picture_bytes; };

  // The conversion alone, into planes like the encoder's.
  std::vector<uint8_t> y(static_cast<size_t>(width) * height);
  std::vector<uint8_t> u(static_cast<size_t>(width / 2) * (height / 2));
  std::vector<uint8_t> v(u.size());
  // Taking turns, three rounds each, the fastest round counting: the
  // machine is shared.
  double convert_s = 1e9;
  double libyuv_s = 1e9;
  double convert_cpu_s = 1e9;
  double libyuv_cpu_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    Clock::time_point start = Clock::now();
    double cpu = ThreadCpuSeconds();
    for (int i = 0; i < frames; ++i) {
      colour::BgraToI420(picture_at(i), width * 4, y.data(), width, u.data(), width / 2, v.data(),
                         width / 2, width, height, colour::Bt709Limited());
    }
    convert_s = std::min(convert_s, SecondsSince(start));
    convert_cpu_s = std::min(convert_cpu_s, ThreadCpuSeconds() - cpu);
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    for (int i = 0; i < frames; ++i) {
      libyuv::ARGBToI420(picture_at(i), width * 4, y.data(), width, u.data(), width / 2,
                         v.data(), width / 2, width, height);
    }
    libyuv_s = std::min(libyuv_s, SecondsSince(start));
    libyuv_cpu_s = std::min(libyuv_cpu_s, ThreadCpuSeconds() - cpu);
  }

  RecordManager owner;
  int packets = 0;
  double encode_s = 0;
  double encode_cpu_s = 0;
  {
    castvault::VideoEncodeThread thread(&owner, &RecordManager::MaskLog);
    thread.settings.enc_mode = 0;
    thread.settings.width = width;
    thread.settings.height = height;
    thread.settings.fps = 30;
    thread.settings.bitrate = bitrate_bps;
    thread.settings.gop = 60;
    thread.InitEncoder(nullptr, nullptr, 2, 128000, false, 48000);
    thread.Start();
    RawBuffer picture{};
    picture.type = RAW_BUFFER_BGRA;
    const Clock::time_point encode_start = Clock::now();
    const double cpu_start = ProcessCpuSeconds();
    for (int i = 0; i < frames; ++i) {
      picture.plane[0] = picture_at(i);
      const int result = thread.WriteVideoFrame(picture, width, height);
      if (result < 0) {
        std::fprintf(stderr, "WriteVideoFrame failed at picture %d: %d\n", i, result);
        return 1;
      }
      if (result > 0) ++packets;
    }
    encode_s = SecondsSince(encode_start);
    encode_cpu_s = ProcessCpuSeconds() - cpu_start;
  }

  // Frames still inside x264's frame threads at the end are not counted:
  // fps is frames out per second of pushing.
  const double fps = packets / encode_s;
  const double picture_ms = 1000.0 * encode_s / frames;
  const double convert_ms = 1000.0 * convert_s / frames;
  std::printf(
      "size=%dx%d pictures=%d packets=%d encode_s=%.3f fps=%.2f picture_ms=%.3f "
      "cpu_ms=%.3f convert_ms=%.3f libyuv_convert_ms=%.3f convert_cpu_ms=%.3f "
      "libyuv_convert_cpu_ms=%.3f convert_share=%.2f convert_cpu_share=%.2f\n",
      width, height, frames, packets, encode_s, fps, picture_ms, 1000.0 * encode_cpu_s / frames,
      convert_ms, 1000.0 * libyuv_s / frames, 1000.0 * convert_cpu_s / frames,
      1000.0 * libyuv_cpu_s / frames, 100.0 * convert_ms / picture_ms,
      100.0 * convert_cpu_s / encode_cpu_s);
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: video_encode_bench generate WxH FRAMES FILE\n"
               "       video_encode_bench encode WxH BITRATE_BPS FILE\n");
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0;
  int height = 0;
  if (argc != 5 || !ParseSize(argv[2], &width, &height)) {
    Usage();
    return 2;
  }
  const std::string command = argv[1];
  if (command == "generate") return Generate(width, height, std::atoi(argv[3]), argv[4]);
  if (command == "encode") return Encode(width, height, std::atoi(argv[3]), argv[4]);
  Usage();
  return 2;
}
