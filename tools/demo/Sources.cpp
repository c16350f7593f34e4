/*
 * Works out the run's settings in layers and opens the sources that match them: first the options,
 * then a Y4M file's size and rate and a WAV file's rate and channels unless the options gave them,
 * then a --config-json whose keys override the rest and whose text goes to the library unchanged.
 * A pattern source is made only once the final size is known, pictures other than BGRA are checked
 * against the encoder's even size, and the audio capture wraps a WAV or tone generator. Each
 * failure prints a reason to standard error and returns false.
 */
#include "Sources.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>

#include <cjson/cJSON.h>

#include "Text.h"

namespace demo {
namespace {

// Builds the configuration JSON when none is passed through; the bit rates and cache length come
// straight from the options, the rest from the settings.
std::string BuildConfig(const Options& o, const Settings& s) {
  return Format(
      "{\"spr\":%d,\"channels\":%d,\"abr\":%" PRId64 ",\"width\":%d,\"height\":%d,"
      "\"vbr\":%" PRId64 ",\"fps\":%d,\"gopsize\":%d,\"capture_audio\":%s,\"VideoCacheMs\":%d}",
      s.sample_rate, s.channels, o.audio_bitrate_bps, s.width, s.height, o.video_bitrate_bps,
      s.fps, s.gop, s.capture_audio ? "true" : "false", o.cache_ms);
}

// Reads the keys of a pass-through configuration that the sources must match.
bool ReadPassThroughConfig(const std::string& text, Settings* s, std::string* error) {
  // cJSON_Parse gives null on bad text; the deleter frees the tree on each return.
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    *error = "--config-json: not a JSON object (the library would start nothing)";
    return false;
  }
  // Writes *out only for a numeric key, so an absent key leaves the value in place; valueint
  // truncates, so fps 29.97 becomes 29.
  const auto number = [&root](const char* key, int* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (cJSON_IsNumber(item)) *out = item->valueint;
    return cJSON_IsNumber(item);
  };
  number("width", &s->width);
  number("height", &s->height);
  number("fps", &s->fps);
  number("gopsize", &s->gop);
  number("spr", &s->sample_rate);
  number("channels", &s->channels);
  // Anything but a JSON true, including no key at all, switches audio off.
  s->capture_audio = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "capture_audio"));
  return true;
}

}  // namespace

// 1281 becomes 1282; even values pass unchanged.
int EvenUp(int value) { return value % 2 != 0 ? value + 1 : value; }

bool PrepareSources(const Options& o, Settings* settings,
                    std::unique_ptr<VideoSource>* video_out,
                    std::unique_ptr<PacedCapture>* capture_out) {
  std::string error;
  Settings& s = *settings;
  std::unique_ptr<VideoSource>& video = *video_out;
  s.width = o.width;
  s.height = o.height;
  s.fps = o.fps;
  s.sample_rate = o.sample_rate_hz;
  s.channels = o.channels;
  s.capture_audio = o.audio != AudioSourceKind::kNone;

  // Video files first: a Y4M file brings its own size and rate.
  if (o.video == VideoSourceKind::kRawBgra) {
    video = OpenRawBgraSource(o.video_path, o.width, o.height, &error);
  } else if (o.video == VideoSourceKind::kY4m) {
    video = OpenY4mSource(o.video_path, &error);
    if (video) {
      if (!o.size_given) {
        s.width = video->width();
        s.height = video->height();
      }
      if (!o.fps_given && video->frame_rate() > 0) s.fps = video->frame_rate();
    }
  }
  // A pattern source is made later, once a --config-json may have changed the size; for the file
  // kinds, no source means the open failed and error says why.
  if (o.video != VideoSourceKind::kPattern && !video) {
    std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
    return false;
  }

  // Audio file: a WAV file brings its own rate and channel count.
  std::unique_ptr<AudioGenerator> generator;
  if (o.audio == AudioSourceKind::kWav) {
    generator = OpenWavGenerator(o.wav_path, &error);
    if (!generator) {
      std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
      return false;
    }
    if ((o.sample_rate_given && o.sample_rate_hz != generator->sample_rate()) ||
        (o.channels_given && o.channels != generator->channels())) {
      std::fprintf(stderr,
                   "castvault-demo: %s is %d Hz with %d channel(s), which --audio-rate / "
                   "--channels contradict; leave them out to use the file's\n",
                   o.wav_path.c_str(), generator->sample_rate(), generator->channels());
      return false;
    }
    s.sample_rate = generator->sample_rate();
    s.channels = generator->channels();
  }

  // Without a GOP option the group is one second of frames: 30 fps gives 30.
  s.gop = o.gop_frames > 0 ? o.gop_frames : s.fps;
  if (o.config_json_given) {
    Settings from_json = s;
    // Size, rate and audio format start at zero so keys the JSON lacks show up as zero; gop keeps
    // its value when absent.
    from_json.width = 0;
    from_json.height = 0;
    from_json.fps = 0;
    from_json.sample_rate = 0;
    from_json.channels = 0;
    if (!ReadPassThroughConfig(o.config_json, &from_json, &error)) {
      std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
      return false;
    }
    // Only a warning: the run goes on with what the JSON says.
    if (from_json.width <= 0 || from_json.height <= 0 || from_json.fps <= 0) {
      std::fprintf(stderr,
                   "castvault-demo: warning: --config-json lacks a positive width, height or "
                   "fps; the video encoder will not open\n");
    }
    if (from_json.capture_audio && (from_json.sample_rate <= 0 || from_json.channels <= 0)) {
      std::fprintf(stderr,
                   "castvault-demo: warning: --config-json captures audio without spr and "
                   "channels; the AAC encoder will not start, and without it the library "
                   "encodes no video\n");
    }
    if (from_json.width > 0 && from_json.height > 0) {
      s.width = from_json.width;
      s.height = from_json.height;
    }
    // A rate from the JSON is capped at 240: 500 becomes 240.
    if (from_json.fps > 0) s.fps = std::min(from_json.fps, 240);
    s.gop = from_json.gop;
    s.capture_audio = from_json.capture_audio;
    // Rate and channels are taken only as a pair of positive values; otherwise the earlier ones
    // stay.
    if (s.capture_audio && from_json.sample_rate > 0 && from_json.channels > 0) {
      if (generator && (generator->sample_rate() != from_json.sample_rate ||
                        generator->channels() != from_json.channels)) {
        std::fprintf(stderr,
                     "castvault-demo: %s is %d Hz with %d channel(s) but --config-json says "
                     "spr %d, channels %d\n",
                     o.wav_path.c_str(), generator->sample_rate(), generator->channels(),
                     from_json.sample_rate, from_json.channels);
        return false;
      }
      if (from_json.channels > 8) {
        std::fprintf(stderr, "castvault-demo: --config-json: more than 8 channels\n");
        return false;
      }
      s.sample_rate = from_json.sample_rate;
      s.channels = from_json.channels;
    }
    s.config = o.config_json;
  }

  if (!video) {
    // Only a pattern source is range-checked here; file sources keep their own size.
    if (s.width < 16 || s.height < 16 || s.width > 8192 || s.height > 8192) {
      std::fprintf(stderr, "castvault-demo: the picture size %dx%d is out of range\n", s.width,
                   s.height);
      return false;
    }
    video = MakePatternSource(s.width, s.height, s.fps);
  }
  // Only BGRA pictures are scaled by the library; the other forms must have
  // the encoder's size.
  if (o.picture != PictureType::kBgra &&
      (video->width() != EvenUp(s.width) || video->height() != EvenUp(s.height))) {
    std::fprintf(stderr,
                 "castvault-demo: %s pictures must have the encoder's size (%dx%d), the "
                 "source is %dx%d; use --picture bgra to let the library scale them\n",
                 PictureTypeName(o.picture), EvenUp(s.width), EvenUp(s.height),
                 video->width(), video->height());
    return false;
  }
  if (o.picture != PictureType::kBgra && (video->width() % 2 || video->height() % 2)) {
    std::fprintf(stderr, "castvault-demo: %s pictures need an even size\n",
                 PictureTypeName(o.picture));
    return false;
  }

  if (s.capture_audio) {
    // Without a WAV file a tone at o.tone_hz is made with the final rate and channels; the
    // generator moves into the capture.
    if (!generator) generator = MakeToneGenerator(s.sample_rate, s.channels, o.tone_hz);
    *capture_out = std::make_unique<PacedCapture>(std::move(generator));
  } else if (o.audio == AudioSourceKind::kWav) {
    std::fprintf(stderr,
                 "castvault-demo: note: --config-json switches audio capture off; %s is not "
                 "used\n",
                 o.wav_path.c_str());
  }
  // A passed-through JSON is sent as given; only otherwise is one built from the final settings.
  if (!o.config_json_given) s.config = BuildConfig(o, s);
  return true;
}

}  // namespace demo
