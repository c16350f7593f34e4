#include "Config.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "platform/Platform.h"

namespace castvault {

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonPtr Parse(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// cJSON's integer view of a number: a fraction is cut off, out-of-range
// values saturate.
void ReadInt(const cJSON* root, const char* key, int32_t* value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (cJSON_IsNumber(item)) *value = item->valueint;
}

void ReadTrue(const cJSON* root, const char* key, bool* value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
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
    if (code && IsLanguageCode(code)) {
      config.language = code;
      for (char& c : config.language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      char* printed = cJSON_PrintUnformatted(language);
      config.refused_language = printed ? printed : "?";
      cJSON_free(printed);
    }
  }
  const cJSON* cache = cJSON_GetObjectItemCaseSensitive(r, "VideoCacheMs");
  if (cJSON_IsNumber(cache)) config.video_cache_ms = cache->valueint;
  return config;
}

bool IsLanguageCode(const std::string& text) {
  if (text.size() != 3) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

int32_t MakeEven(int32_t value) {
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

int64_t DiskSpaceInGFromText(const std::string& text) {
  JsonPtr root = Parse(text);
  if (!root) return 10;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), "DiskSpaceInG");
  if (!cJSON_IsNumber(item)) return 10;
  return item->valueint;
}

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

bool IntelEncoderMarkerPresent() {
  return platform::FileExists(platform::HostExecutableDir() + "/intelenc");
}

}  // namespace castvault
