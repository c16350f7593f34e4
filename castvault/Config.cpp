/*
 * Turns an encode configuration written as JSON into EncodeConfig, checks it against H.264 level
 * 5.2 and AAC limits, and derives VideoSettings from it. ParseEncodeConfig only copies keys of the
 * right JSON type, so absent or mistyped keys keep EncodeConfig's starting values.
 * CheckEncodeConfig then logs every problem, repairing some fields in place and refusing the
 * configuration for others. MakeVideoSettings applies the same even-size rounding that the
 * macroblock check assumed. The disk-space setting is read separately from a file next to the
 * executable.
 */
#include "Config.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/Platform.h"

namespace castvault {

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Holds a null pointer when the text is not valid JSON; the deleter frees the whole tree.
JsonPtr Parse(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// cJSON's integer view of a number: a fraction is cut off, out-of-range
// values saturate.
void ReadInt(const cJSON* root, const char* key, int32_t* value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  // A missing key, or one holding a non-number, leaves *value unchanged.
  if (cJSON_IsNumber(item)) *value = item->valueint;
}

void ReadTrue(const cJSON* root, const char* key, bool* value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  // Only JSON true or false is taken, so a 1 or a "true" string leaves the value as it was.
  if (cJSON_IsBool(item)) *value = cJSON_IsTrue(item);
}

}  // namespace

std::optional<EncodeConfig> ParseEncodeConfig(const std::string& text) {
  JsonPtr root = Parse(text);
  if (!root) return std::nullopt;
  EncodeConfig config;
  const cJSON* r = root.get();
  ReadInt(r, "spr", &config.spr);
  ReadInt(r, "channels", &config.channels);
  // Presence is recorded apart from the value, so the check can tell an absent rate from one that
  // merely equals the starting value.
  config.has_spr = cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(r, "spr"));
  config.has_channels = cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(r, "channels"));
  ReadInt(r, "abr", &config.abr);
  ReadTrue(r, "use_aaclc_codec", &config.use_aaclc_codec);
  ReadInt(r, "width", &config.width);
  ReadInt(r, "height", &config.height);
  ReadInt(r, "vbr", &config.vbr);
  ReadInt(r, "fps", &config.fps);
  ReadInt(r, "gopsize", &config.gopsize);
  ReadInt(r, "qmin", &config.qmin);
  ReadInt(r, "qmax", &config.qmax);
  ReadInt(r, "color_enhance", &config.color_enhance);
  ReadTrue(r, "capture_audio", &config.capture_audio);
  ReadInt(r, "encmode", &config.encmode);
  ReadInt(r, "intelEncoderEnable", &config.intelEncoderEnable);
  ReadTrue(r, "crash_safe_recording", &config.crash_safe_recording);
  const cJSON* language = cJSON_GetObjectItemCaseSensitive(r, "language");
  if (language) {
    const char* code = cJSON_IsString(language) ? language->valuestring : nullptr;
    // A three-letter code is kept in lowercase, e.g. "ENG" becomes "eng". Anything else, such as
    // "en" or 12, is stored as printed JSON ("\"en\"" or "12") in refused_language, or as "?" if
    // printing fails.
    if (code && IsLanguageCode(code)) {
      config.language = code;
      for (char& c : config.language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      char* printed = cJSON_PrintUnformatted(language);
      config.refused_language = printed ? printed : "?";
      cJSON_free(printed);
    }
  }
  const cJSON* key_file = cJSON_GetObjectItemCaseSensitive(r, "signing_key_file");
  if (cJSON_IsString(key_file) && key_file->valuestring) config.signing_key_file = key_file->valuestring;
  const cJSON* cache = cJSON_GetObjectItemCaseSensitive(r, "VideoCacheMs");
  // The optional stays empty unless the key is numeric, which lets the check leave the cache
  // setting alone.
  if (cJSON_IsNumber(cache)) config.video_cache_ms = cache->valueint;
  return config;
}

// Exactly three ASCII letters, in either case; no digits or dashes are allowed.
bool IsLanguageCode(const std::string& text) {
  if (text.size() != 3) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

namespace {

constexpr int32_t kAacSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 511 characters is cut off by vsnprintf.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Rounds up to whole 16-pixel blocks, e.g. 1080 gives 68 and 1920 gives 120. The int64 sum keeps
// the +15 from overflowing at INT32_MAX.
int64_t Macroblocks(int32_t pixels) { return (static_cast<int64_t>(pixels) + 15) / 16; }

}  // namespace

// Every check runs even after a refusal, so all problems are logged. Level 4 lines refuse the
// configuration and make the result false. Level 3 lines report a value that was replaced in
// *config and leave the result unchanged.
bool CheckEncodeConfig(EncodeConfig* config, int64_t current_cache_ms,
                       std::vector<ConfigCheckLine>* lines) {
  EncodeConfig& c = *config;
  bool ok = true;
  auto refuse = [&](std::string text) {
    lines->push_back({4, "RecordManager::StartEncodeCache " + text + ", configuration refused"});
    ok = false;
  };
  auto replace = [&](std::string text) {
    lines->push_back({3, "RecordManager::StartEncodeCache " + text});
  };
  auto range = [&](const char* key, int64_t value, int64_t low, int64_t high) {
    if (value >= low && value <= high) return true;
    refuse(Format("\"%s\":%" PRId64 " out of range %" PRId64 "..%" PRId64, key, value, low, high));
    return false;
  };

  // Video: what H.264 level 5.2 allows.
  const bool width_ok = range("width", c.width, kMinEncodeDimension, kMaxEncodeDimension);
  const bool height_ok = range("height", c.height, kMinEncodeDimension, kMaxEncodeDimension);
  const bool fps_ok = range("fps", c.fps, kMinEncodeFps, kMaxEncodeFps);
  // Area and rate are only judged once both sides are in range. For example, 1920x1080 gives 120 *
  // 68 = 8160 blocks, or 489600 a second at 60 fps.
  if (width_ok && height_ok) {
    const int64_t blocks = Macroblocks(MakeEven(c.width)) * Macroblocks(MakeEven(c.height));
    if (blocks > kMaxMacroblocksPerPicture) {
      refuse(Format("\"width\" x \"height\":%dx%d above H.264 level 5.2 (%" PRId64
                    " macroblocks a picture, at most %" PRId64 ")",
                    c.width, c.height, blocks, kMaxMacroblocksPerPicture));
    } else if (fps_ok && blocks * c.fps > kMaxMacroblocksPerSecond) {
      refuse(Format("\"fps\":%d at %dx%d above H.264 level 5.2 (%" PRId64
                    " macroblocks a second, at most %" PRId64 ")",
                    c.fps, c.width, c.height, blocks * c.fps, kMaxMacroblocksPerSecond));
    }
  }
  range("vbr", c.vbr, kMinVideoBitrate, kMaxVideoBitrate);
  range("gopsize", c.gopsize, 0, kMaxEncodeGop);
  range("qmin", c.qmin, 0, kMaxEncodeQp);
  range("qmax", c.qmax, 0, kMaxEncodeQp);
  // A zero on either side means no bound, so the ordering is only checked when both are set.
  if (c.qmin > 0 && c.qmax > 0 && c.qmin > c.qmax) {
    refuse(Format("\"qmin\":%d above \"qmax\":%d", c.qmin, c.qmax));
  }
  // An unknown mode is replaced with the software encoder rather than refused.
  if (c.encmode != -1 && c.encmode != 0 && c.encmode != 2 && c.encmode != 4 && c.encmode != 6) {
    replace(Format("\"encmode\":%d is none of -1, 0, 2, 4, 6: software encoder (0)", c.encmode));
    c.encmode = 0;
  }

  // Audio: what the AAC library takes. Without capture the track is silent
  // and a missing rate or channel count takes the default.
  if (!c.capture_audio && !c.has_spr) {
    replace(Format("\"spr\" missing without capture: %d", kDefaultSilentSampleRate));
    c.spr = kDefaultSilentSampleRate;
  }
  if (!c.capture_audio && !c.has_channels) {
    replace(Format("\"channels\" missing without capture: %d", kDefaultSilentChannels));
    c.channels = kDefaultSilentChannels;
  }
  bool rate_ok = false;
  for (int32_t rate : kAacSampleRates) rate_ok = rate_ok || rate == c.spr;
  if (!rate_ok) {
    refuse(Format("\"spr\":%d is not an AAC sample rate (96000, 88200, 64000, 48000, 44100, "
                  "32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350)", c.spr));
  }
  const bool channels_ok = range("channels", c.channels, kMinAudioChannels, kMaxAudioChannels);
  if (rate_ok && channels_ok) {
    // Per-channel bits per 1024-sample AAC frame, times channels, times frames per second (spr /
    // 1024).
    const int64_t max_bps = kMaxAacBitsPerChannelFrame * c.channels * c.spr / 1024;
    if (c.use_aaclc_codec) {
      // AAC-LC runs at a fixed 128000 bit/s, so abr is not checked in this case.
      if (128000 > max_bps) {
        refuse(Format("\"use_aaclc_codec\" needs 128000 bit/s, above %" PRId64
                      " for %d channels at %d Hz", max_bps, c.channels, c.spr));
      }
    } else {
      range("abr", c.abr, 0, max_bps);
    }
  } else if (!c.use_aaclc_codec && c.abr < 0) {
    range("abr", c.abr, 0, INT32_MAX);
  }

  // An out-of-range cache length is not refused; it is replaced by the caller's current value.
  if (c.video_cache_ms &&
      (*c.video_cache_ms < kMinVideoCacheMs || *c.video_cache_ms > kMaxVideoCacheMs)) {
    replace(Format("\"VideoCacheMs\":%" PRId64 " out of range %" PRId64 "..%" PRId64
                   ", kept at %" PRId64, *c.video_cache_ms, kMinVideoCacheMs, kMaxVideoCacheMs,
                   current_cache_ms));
    c.video_cache_ms = current_cache_ms;
  }
  return ok;
}

int32_t MakeEven(int32_t value) {
  // Odd values are rounded up, e.g. 1081 becomes 1082 and -3 becomes -2. INT32_MAX stays odd
  // because adding one would overflow.
  if (value % 2 != 0 && value < INT32_MAX) return value + 1;
  return value;
}

VideoSettings MakeVideoSettings(const EncodeConfig& config) {
  VideoSettings settings;
  settings.enc_mode = config.encmode;
  settings.width = MakeEven(config.width);
  settings.height = MakeEven(config.height);
  settings.bitrate = config.vbr;
  settings.fps = config.fps;
  settings.gop = config.gopsize;
  settings.qmin = config.qmin;
  settings.qmax = config.qmax;
  settings.language = config.language;
  return settings;
}

// Returns 10 when the text is not JSON or DiskSpaceInG is not a number; fractions are cut off.
int64_t DiskSpaceInGFromText(const std::string& text) {
  JsonPtr root = Parse(text);
  if (!root) return 10;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), "DiskSpaceInG");
  if (!cJSON_IsNumber(item)) return 10;
  return item->valueint;
}

// The file is read at most once per process, so later edits are not seen. A missing or unreadable
// file leaves the value at 10.
int64_t GlobalDiskSpaceInG() {
  static std::once_flag once;
  static int64_t value = 10;
  std::call_once(once, [] {
    std::string text;
    if (platform::ReadWholeFile(platform::HostExecutableDir() + "/config", &text)) {
      value = DiskSpaceInGFromText(text);
    }
  });
  return value;
}

// Only the existence of the file is checked; its contents are not read.
bool IntelEncoderMarkerPresent() {
  return platform::FileExists(platform::HostExecutableDir() + "/intelenc");
}

}  // namespace castvault
