// The settings a run configures the library with, and the picture and audio
// sources that follow them: from the options, from a Y4M or WAV file's own
// size and rate, or from a pass-through --config-json. Control thread,
// before the run starts.
#pragma once

#include <memory>
#include <string>

#include "AudioSource.h"
#include "Options.h"
#include "VideoSource.h"

namespace demo {

// The settings the library is configured with and the sources follow.
struct Settings {
  int width = 0;
  int height = 0;
  int fps = 0;
  int gop = 0;
  int sample_rate = 0;
  int channels = 0;
  bool capture_audio = true;
  std::string config;  // the JSON text handed to StartEncodeCache
};

// The encoder rounds an odd size up to the next even one.
int EvenUp(int value);

// Fills *settings and opens the picture source (*video_out) and, when audio
// is captured, the paced capture (*capture_out; null otherwise). When the
// sources cannot be opened or contradict the options, prints why to standard
// error and returns false.
bool PrepareSources(const Options& o, Settings* settings,
                    std::unique_ptr<VideoSource>* video_out,
                    std::unique_ptr<PacedCapture>* capture_out);

}  // namespace demo
