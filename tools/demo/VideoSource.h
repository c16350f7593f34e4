// Picture sources of the demo host: a moving test pattern with a running
// clock, raw BGRA pictures from a file, or a Y4M file (8-bit 4:2:0). File
// sources loop. Used by the picture thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace demo {

// One picture as a source produces it: packed BGRA (row pitch width * 4) or
// tightly packed I420 planes.
struct SourcePicture {
  bool i420 = false;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Frames per second the source was made for; 0 when it does not say.
  virtual int frame_rate() const { return 0; }
  virtual std::string Describe() const = 0;
  // Produces the next picture. frame_number and clock_ms (time since the
  // start of the run) are drawn by the test pattern. False, with *error set,
  // when a file can no longer be read.
  virtual bool Next(int64_t frame_number, int64_t clock_ms, SourcePicture* picture,
                    std::string* error) = 0;
};

std::unique_ptr<VideoSource> MakePatternSource(int width, int height, int fps);
// Null and *error set when the file cannot be used.
std::unique_ptr<VideoSource> OpenRawBgraSource(const std::string& path, int width, int height,
                                               std::string* error);
std::unique_ptr<VideoSource> OpenY4mSource(const std::string& path, std::string* error);

}  // namespace demo
