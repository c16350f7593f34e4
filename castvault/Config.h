// The recording configuration: the JSON text of StartEncodeCache, the
// process-wide "config" file and the "intelenc" marker file, both in the host
// executable's directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace castvault {

// Video settings of castvault::VideoEncodeThread, filled from the
// configuration before the encoder is chosen.
struct VideoSettings {
  bool enabled = true;
  int32_t enc_mode = -1;  // configured or detected mode; -1 = not set
  int32_t profile = 0;    // 0 Main, 1 High (software encoder)
  int32_t width = 0;      // even
  int32_t height = 0;     // even
  int32_t bitrate = 0;    // bits/s
  int32_t fps = 0;
  int32_t gop = 0;
  int32_t qmin = 0;
  int32_t qmax = 0;
  std::string language = "und";  // ISO 639-2 code of the files' tracks
};

// Every key of the StartEncodeCache text. A key that is missing or has the
// wrong JSON type keeps its default; numbers are read as integers.
struct EncodeConfig {
  int32_t spr = 0;
  int32_t channels = 0;
  int32_t abr = 0;
  bool use_aaclc_codec = false;  // only the JSON literal true
  int32_t width = 0;             // as given; VideoSettings holds the even value
  int32_t height = 0;
  int32_t vbr = 0;
  int32_t fps = 0;
  int32_t gopsize = 0;
  int32_t qmin = 0;
  int32_t qmax = 0;
  int32_t color_enhance = 0;
  bool capture_audio = false;  // only the JSON literal true
  int32_t encmode = -1;        // -1: detect from the GPU
  int32_t intelEncoderEnable = 0;
  std::optional<int64_t> video_cache_ms;  // "VideoCacheMs" when present
  // "crash_safe_recording": continuous recordings are written as fragments
  // while they run and rewritten at their stop (Mp4FileOptions); a JSON bool,
  // true unless the text says false.
  bool crash_safe_recording = true;
  // "language": the ISO 639-2 code (three letters a-z, taken in lower case)
  // the files' tracks are tagged with; "und" (undetermined) when the text
  // names none. A value that is no such code is refused: language stays
  // "und" and refused_language holds the value as given, for the log.
  std::string language = "und";
  std::optional<std::string> refused_language;
};

// True for an ISO 639-2 code as the configuration takes it: three ASCII
// letters (either case).
bool IsLanguageCode(const std::string& text);

// Parses the configuration text; nullopt when it is not valid JSON.
std::optional<EncodeConfig> ParseEncodeConfig(const std::string& text);

// An odd dimension is raised by one.
int32_t MakeEven(int32_t value);

// Video settings for a parsed configuration (dimensions made even).
VideoSettings MakeVideoSettings(const EncodeConfig& config);

// "DiskSpaceInG" of a configuration file's text: the number when the text is
// JSON with a numeric key, otherwise 10.
int64_t DiskSpaceInGFromText(const std::string& text);

// The process-wide "config" file beside the host executable, read once per
// process under a one-time initialisation: its "DiskSpaceInG", or 10.
int64_t GlobalDiskSpaceInG();

// True when the "intelenc" marker file exists beside the host executable.
bool IntelEncoderMarkerPresent();

}  // namespace castvault
