// The recording configuration: the JSON text of StartEncodeCache, the
// process-wide "config" file and the "intelenc" marker file, both in the host
// executable's directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // while they run and finished in place at their stop (Mp4FileOptions); a JSON bool,
  // true unless the text says false.
  bool crash_safe_recording = true;
  // "language": the ISO 639-2 code (three letters a-z, taken in lower case)
  // the files' tracks are tagged with; "und" (undetermined) when the text
  // names none. A value that is no such code is refused: language stays
  // "und" and refused_language holds the value as given, for the log.
  std::string language = "und";
  std::optional<std::string> refused_language;
  // "signing_key_file": the path of the Ed25519 private key every file is
  // signed with (SigningKey.h); empty: no such signing.
  std::string signing_key_file;
  // Whether the text gave "spr" and "channels" as numbers.
  bool has_spr = false;
  bool has_channels = false;
};

// True for an ISO 639-2 code as the configuration takes it: three ASCII
// letters (either case).
bool IsLanguageCode(const std::string& text);

// Parses the configuration text; nullopt when it is not valid JSON.
std::optional<EncodeConfig> ParseEncodeConfig(const std::string& text);

// Ranges of the keys, as far as the encoders and the writer take them.
constexpr int32_t kMinEncodeDimension = 16;
constexpr int32_t kMaxEncodeDimension = 8688;              // H.264 level 5.2: sqrt(8 x 36864) macroblocks
constexpr int64_t kMaxMacroblocksPerPicture = 36864;  // level 5.2
constexpr int64_t kMaxMacroblocksPerSecond = 2073600; // level 5.2
constexpr int32_t kMinEncodeFps = 1;
constexpr int32_t kMaxEncodeFps = 240;
constexpr int32_t kMinVideoBitrate = 10000;
constexpr int32_t kMaxVideoBitrate = 240000000;  // level 5.2, Main profile
constexpr int32_t kMaxEncodeGop = 3600;
constexpr int32_t kMaxEncodeQp = 51;
constexpr int32_t kMinAudioChannels = 1;
constexpr int32_t kMaxAudioChannels = 8;
constexpr int64_t kMaxAacBitsPerChannelFrame = 6144;  // per 1024 samples
constexpr int64_t kMinVideoCacheMs = 1000;
constexpr int64_t kMaxVideoCacheMs = 600000;
// Audio of a configuration without capture: the silent track's defaults.
constexpr int32_t kDefaultSilentSampleRate = 44100;
constexpr int32_t kDefaultSilentChannels = 2;

// One line of the configuration check: level 3 for a value replaced by its
// default, level 4 for a value that refuses the configuration.
struct ConfigCheckLine {
  int level;
  std::string text;
};

// Checks every key of a parsed configuration against what the encoders and
// the writer can take. A "VideoCacheMs" out of range keeps `current_cache_ms`
// and an unknown "encmode" becomes 0 (software); without "capture_audio" a
// missing "spr" or "channels" takes 44100 Hz or 2 channels (the silent
// track has no source to match); each such replacement gives a level-3 line.
// Any other value out of range gives a level-4 line naming the key and its
// range, and the result is false: nothing may start with this configuration.
bool CheckEncodeConfig(EncodeConfig* config, int64_t current_cache_ms,
                       std::vector<ConfigCheckLine>* lines);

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
