// Command line of castvault-demo.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

enum class PictureType { kBgra, kI420, kTexture };
enum class VideoSourceKind { kPattern, kRawBgra, kY4m };
enum class AudioSourceKind { kTone, kWav, kNone };

struct Options {
  std::string out_dir = "out";
  double duration_s = 15;

  // Picture and encoder settings. The *_given flags record whether the value
  // came from the command line, so that a Y4M or WAV source can supply it.
  int width = 1280;
  int height = 720;
  bool size_given = false;
  int fps = 30;
  bool fps_given = false;
  int64_t video_bitrate_bps = 4000000;
  int gop_frames = 0;  // 0: one key frame per second (fps)
  int sample_rate_hz = 44100;
  bool sample_rate_given = false;
  int channels = 2;
  bool channels_given = false;
  int64_t audio_bitrate_bps = 128000;
  int cache_ms = 60000;

  PictureType picture = PictureType::kBgra;
  int i420_pad_bytes = 0;  // extra bytes at the end of every I420 row

  VideoSourceKind video = VideoSourceKind::kPattern;
  std::string video_path;
  AudioSourceKind audio = AudioSourceKind::kTone;
  std::string wav_path;
  double tone_hz = 440;

  // Schedule, in seconds since the start of the run.
  bool record = true;
  bool pause = true;
  double pause_from_s = 4;
  double pause_to_s = 6;
  bool highlight = true;
  double highlight_at_s = 7;
  int highlight_start_ms = -10000;
  int highlight_end_ms = 5000;
  int highlight_exit_ms = 5000;
  bool extend = true;
  double extend_at_s = 9;
  bool playback = true;
  double playback_at_s = 13;
  int playback_start_ms = -4000;
  int playback_end_ms = 0;
  double done_timeout_s = 20;

  bool fast = false;
  std::string config_json;  // passed through verbatim when set
  bool config_json_given = false;
  int min_free_gb = -1;  // -1: the library's own threshold
  std::string sei_user_text = "castvault-demo";
  std::string sei_sec_text = "demo-key";

  std::string gpu = "none";  // --gpu: the simulated graphics machine (Gpu.h)

  bool verbose = false;
  bool verify = true;
  std::string verify_path;   // empty: castvault-verify beside the executable
  std::string library_path;  // empty: libcastvault.so beside the executable, then by name
};

enum class ParseOutcome { kRun, kHelpShown, kError };

// Parses argv into *options. Errors are printed to stderr; --help prints the
// usage to stdout.
ParseOutcome ParseOptions(int argc, char** argv, Options* options);

const char* PictureTypeName(PictureType type);

}  // namespace demo
