// castvault-demo: a host program for libcastvault.so.
//
// It uses the library exactly as a live-streaming host does: loads it with
// dlopen, creates a RecordManager, assigns the four callbacks, starts the
// encode cache with a JSON configuration, supplies audio through the audio
// callbacks (a capture paced by the wall clock), pushes pictures from its own
// picture thread, and drives a recording, a pause, a highlight with its
// extension and a playback clip from this control thread on a schedule. At the
// end it stops everything, unloads the library and judges every file with
// ffprobe and castvault-verify.
//
// Threads: main (the control thread: schedule, progress, teardown), the
// picture thread (PushFrameToEncoder), and the library's own threads, which
// call the callbacks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "AudioSource.h"
#include "Console.h"
#include "Files.h"
#include "Gpu.h"
#include "Library.h"
#include "Options.h"
#include "Pictures.h"
#include "StandIns.h"
#include "Text.h"
#include "VideoSource.h"
#include "castvault/RecordManager.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/d3d11/Reports.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr int kErrorDiskSpace = -5;
constexpr int kErrorWriteFile = -10;

volatile sig_atomic_t g_interrupts = 0;

void OnSignal(int) { g_interrupts = g_interrupts + 1; }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// What the host keeps for its callbacks. Outlives the RecordManager.
struct Host {
  Console console;
  FileTracker files;
  bool verbose = false;
  std::atomic<int64_t> start_ns{0};  // steady clock of the run's start
  std::atomic<int> log_lines{0};
  std::atomic<int> log_errors{0};
  std::atomic<bool> audio_started{false};
  std::mutex status_mutex;
  std::string encoder_status;  // guarded by status_mutex
  EncoderChain encoders;       // the video encoder, from the log lines

  double Seconds() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            Clock::now().time_since_epoch())
                            .count();
    return static_cast<double>(now - start_ns.load()) / 1e9;
  }
  void Event(const std::string& text) {
    console.Event(Format("[%6.2f s] %s", Seconds(), text.c_str()));
  }
};

std::string StripNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string ErrorMeaning(int code) {
  switch (code) {
    case kErrorDiskSpace:
      return "not enough free disk space";
    case kErrorWriteFile:
      return "the file could not be opened or written";
    case -1:
      return "the start was refused";
    default:
      return "unknown error";
  }
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

int EvenUp(int value) { return value % 2 != 0 ? value + 1 : value; }

std::string BuildConfig(const Options& o, const Settings& s) {
  return Format(
      "{\"spr\":%d,\"channels\":%d,\"abr\":%" PRId64 ",\"width\":%d,\"height\":%d,"
      "\"vbr\":%" PRId64 ",\"fps\":%d,\"gopsize\":%d,\"capture_audio\":%s,\"VideoCacheMs\":%d}",
      s.sample_rate, s.channels, o.audio_bitrate_bps, s.width, s.height, o.video_bitrate_bps,
      s.fps, s.gop, s.capture_audio ? "true" : "false", o.cache_ms);
}

// Reads the keys of a pass-through configuration that the sources must match.
bool ReadPassThroughConfig(const std::string& text, Settings* s, std::string* error) {
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    *error = "--config-json: not a JSON object (the library would start nothing)";
    return false;
  }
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
  s->capture_audio = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "capture_audio"));
  return true;
}

struct ScheduledStep {
  double at_s;
  std::string what;
  std::function<void()> run;
};

struct FileReport {
  OutputFile file;
  bool exists = false;
  int64_t size_bytes = 0;
  std::string duration = "?";
  bool probe_ok = false;
  std::string verdict;
  bool verified = false;
};

// Runs a helper program (ffprobe, castvault-verify; looked up in PATH unless
// a path) and collects what it prints on standard output and error; it is
// killed after `timeout_s` seconds.
platform::ProcessRun RunTool(const std::vector<std::string>& argv, int timeout_s) {
  return platform::RunProcess(argv, int64_t{timeout_s} * 1000,
                              platform::SpawnOptions{/*search_path=*/true, /*merge_stderr=*/true});
}

// ffprobe's duration of a file; false with the reason in *text.
bool ProbeDuration(const std::string& path, std::string* text, bool* ffprobe_missing) {
  const platform::ProcessRun r = RunTool(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, 30);
  if (!r.started) {
    *ffprobe_missing = true;
    *text = "?";
    return false;
  }
  double seconds = 0;
  const std::string first = StripNewlines(r.output.substr(0, r.output.find('\n')));
  if (r.exit_code == 0 && ParseDouble(first, 0, 1e9, &seconds)) {
    *text = Format("%.2f s", seconds);
    return true;
  }
  *text = "unreadable";
  return false;
}

// Runs castvault-verify; *verdict is its verdict line.
bool Verify(const std::string& tool, const std::string& path, std::string* verdict) {
  const platform::ProcessRun r = RunTool({tool, path}, 120);
  std::string last;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = StripNewlines(r.output.substr(start, end - start));
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
    start = end + 1;
  }
  if (!r.started) {
    *verdict = "cannot run " + tool + ": " + r.error;
    return false;
  }
  if (r.result == platform::ChildProcess::Result::kTimedOut) {
    *verdict = "castvault-verify did not finish within 120 s";
    return false;
  }
  *verdict = last.empty() ? Format("(no output, exit status %d)", r.exit_code) : last;
  return r.exit_code == 0;
}

class Demo {
 public:
  explicit Demo(const Options& options) : o_(options) { host_.verbose = options.verbose; }

  int Run();

 private:
  bool PrepareSources();
  bool PrepareOutput();
  void PrintPlan() const;
  void AssignCallbacks(RecordManager* manager);
  std::vector<ScheduledStep> Schedule(RecordManager* manager);
  std::string ProgressLine() const;
  void UpdateRate();
  int Summarize(const std::vector<std::string>& run_failures, bool interrupted);

  std::string OutPath(const std::string& name) const { return out_dir_ + "/" + name; }

  const Options o_;
  Host host_;
  Settings settings_;
  std::unique_ptr<VideoSource> video_;
  std::unique_ptr<PacedCapture> capture_;
  std::string out_dir_;
  std::string verify_tool_;  // empty: verification skipped
  std::string verify_note_;
  std::string library_path_;
  PictureThread* pictures_ = nullptr;

  // Counters of the picture thread, kept for the summary.
  struct FinalStats {
    int64_t pushed = 0;
    int64_t packets = 0;
    int64_t empty = 0;
    int64_t failed = 0;
    int last_error = 0;
    int64_t late = 0;
    int64_t read_back = 0;
    int64_t push_us_total = 0;
    int64_t push_us_max = 0;
    int64_t bytes = 0;
    double seconds = 0;
  } final_stats_;

  // Run state seen by the schedule and the progress line.
  bool recording_ = false;
  bool paused_ = false;
  int record_length_ms_ = -1;
  double encode_fps_ = 0;
  Clock::time_point rate_since_{};
  int64_t rate_packets_ = 0;
};

bool Demo::PrepareSources() {
  std::string error;
  Settings& s = settings_;
  s.width = o_.width;
  s.height = o_.height;
  s.fps = o_.fps;
  s.sample_rate = o_.sample_rate_hz;
  s.channels = o_.channels;
  s.capture_audio = o_.audio != AudioSourceKind::kNone;

  // Video files first: a Y4M file brings its own size and rate.
  if (o_.video == VideoSourceKind::kRawBgra) {
    video_ = OpenRawBgraSource(o_.video_path, o_.width, o_.height, &error);
  } else if (o_.video == VideoSourceKind::kY4m) {
    video_ = OpenY4mSource(o_.video_path, &error);
    if (video_) {
      if (!o_.size_given) {
        s.width = video_->width();
        s.height = video_->height();
      }
      if (!o_.fps_given && video_->frame_rate() > 0) s.fps = video_->frame_rate();
    }
  }
  if (o_.video != VideoSourceKind::kPattern && !video_) {
    std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
    return false;
  }

  // Audio file: a WAV file brings its own rate and channel count.
  std::unique_ptr<AudioGenerator> generator;
  if (o_.audio == AudioSourceKind::kWav) {
    generator = OpenWavGenerator(o_.wav_path, &error);
    if (!generator) {
      std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
      return false;
    }
    if ((o_.sample_rate_given && o_.sample_rate_hz != generator->sample_rate()) ||
        (o_.channels_given && o_.channels != generator->channels())) {
      std::fprintf(stderr,
                   "castvault-demo: %s is %d Hz with %d channel(s), which --audio-rate / "
                   "--channels contradict; leave them out to use the file's\n",
                   o_.wav_path.c_str(), generator->sample_rate(), generator->channels());
      return false;
    }
    s.sample_rate = generator->sample_rate();
    s.channels = generator->channels();
  }

  s.gop = o_.gop_frames > 0 ? o_.gop_frames : s.fps;
  if (o_.config_json_given) {
    Settings from_json = s;
    from_json.width = 0;
    from_json.height = 0;
    from_json.fps = 0;
    from_json.sample_rate = 0;
    from_json.channels = 0;
    if (!ReadPassThroughConfig(o_.config_json, &from_json, &error)) {
      std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
      return false;
    }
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
    if (from_json.fps > 0) s.fps = std::min(from_json.fps, 240);
    s.gop = from_json.gop;
    s.capture_audio = from_json.capture_audio;
    if (s.capture_audio && from_json.sample_rate > 0 && from_json.channels > 0) {
      if (generator && (generator->sample_rate() != from_json.sample_rate ||
                        generator->channels() != from_json.channels)) {
        std::fprintf(stderr,
                     "castvault-demo: %s is %d Hz with %d channel(s) but --config-json says "
                     "spr %d, channels %d\n",
                     o_.wav_path.c_str(), generator->sample_rate(), generator->channels(),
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
    s.config = o_.config_json;
  }

  if (!video_) {
    if (s.width < 16 || s.height < 16 || s.width > 8192 || s.height > 8192) {
      std::fprintf(stderr, "castvault-demo: the picture size %dx%d is out of range\n", s.width,
                   s.height);
      return false;
    }
    video_ = MakePatternSource(s.width, s.height, s.fps);
  }
  // Only BGRA pictures are scaled by the library; the other forms must have
  // the encoder's size.
  if (o_.picture != PictureType::kBgra &&
      (video_->width() != EvenUp(s.width) || video_->height() != EvenUp(s.height))) {
    std::fprintf(stderr,
                 "castvault-demo: %s pictures must have the encoder's size (%dx%d), the "
                 "source is %dx%d; use --picture bgra to let the library scale them\n",
                 PictureTypeName(o_.picture), EvenUp(s.width), EvenUp(s.height),
                 video_->width(), video_->height());
    return false;
  }
  if (o_.picture != PictureType::kBgra && (video_->width() % 2 || video_->height() % 2)) {
    std::fprintf(stderr, "castvault-demo: %s pictures need an even size\n",
                 PictureTypeName(o_.picture));
    return false;
  }

  if (s.capture_audio) {
    if (!generator) generator = MakeToneGenerator(s.sample_rate, s.channels, o_.tone_hz);
    capture_ = std::make_unique<PacedCapture>(std::move(generator));
  } else if (o_.audio == AudioSourceKind::kWav) {
    std::fprintf(stderr,
                 "castvault-demo: note: --config-json switches audio capture off; %s is not "
                 "used\n",
                 o_.wav_path.c_str());
  }
  if (!o_.config_json_given) s.config = BuildConfig(o_, s);
  return true;
}

bool Demo::PrepareOutput() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(o_.out_dir, ec);
  if (ec || !fs::is_directory(o_.out_dir, ec)) {
    std::fprintf(stderr, "castvault-demo: cannot create the output folder %s: %s\n",
                 o_.out_dir.c_str(), ec ? ec.message().c_str() : "not a folder");
    return false;
  }
  if (access(o_.out_dir.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "castvault-demo: the output folder %s is not writable: %s\n",
                 o_.out_dir.c_str(), std::strerror(errno));
    return false;
  }
  out_dir_ = fs::absolute(o_.out_dir, ec).lexically_normal().string();
  while (out_dir_.size() > 1 && out_dir_.back() == '/') out_dir_.pop_back();
  // Files of an earlier run would be mistaken for this run's.
  for (const char* name : {"recording.mp4", "highlight.mp4", "highlight-2.mp4", "playback.mp4"}) {
    fs::remove(OutPath(name), ec);
  }

  const std::string exe_dir = platform::HostExecutableDir();
  if (o_.verify) {
    const std::string tool = o_.verify_path.empty() ? exe_dir + "/castvault-verify" : o_.verify_path;
    if (access(tool.c_str(), X_OK) == 0) {
      verify_tool_ = tool;
    } else {
      verify_note_ = Format("castvault-verify not found at %s: verification skipped", tool.c_str());
    }
  } else {
    verify_note_ = "verification skipped (--no-verify)";
  }
  return true;
}

void Demo::PrintPlan() const {
  Console& c = const_cast<Console&>(host_.console);
  c.Event(Format("castvault-demo: %dx%d at %d fps, %s pictures%s, %s", EvenUp(settings_.width),
                 EvenUp(settings_.height), settings_.fps, PictureTypeName(o_.picture),
                 o_.picture == PictureType::kI420 && o_.i420_pad_bytes > 0
                     ? Format(" (rows padded by %d bytes)", o_.i420_pad_bytes).c_str()
                     : "",
                 o_.fast ? "pushed as fast as possible" : "paced in real time"));
  c.Event("  video: " + video_->Describe());
  c.Event("  audio: " + (capture_ ? capture_->generator().Describe()
                                  : std::string("none (capture off: the library writes silence)")));
  c.Event("  output: " + out_dir_ + "/");
  c.Event("  configuration: " + settings_.config);
  std::string plan = Format("  schedule (s): 0 start");
  if (o_.record) plan += " recording";
  if (o_.pause) plan += Format(", %g pause, %g resume", o_.pause_from_s, o_.pause_to_s);
  if (o_.highlight) {
    plan += Format(", %g highlight (%d/%+d/%+d ms)", o_.highlight_at_s, o_.highlight_start_ms,
                   o_.highlight_end_ms, o_.highlight_exit_ms);
  }
  if (o_.extend) plan += Format(", %g extend", o_.extend_at_s);
  if (o_.playback) {
    plan += Format(", %g playback (%d/%+d ms)", o_.playback_at_s, o_.playback_start_ms,
                   o_.playback_end_ms);
  }
  plan += Format(", %g stop", o_.duration_s);
  c.Event(plan);
  if (!verify_note_.empty()) c.Event("  " + verify_note_);
}

void Demo::AssignCallbacks(RecordManager* manager) {
  Host* host = &host_;
  manager->m_logCallback = [host](int level, std::string text) {
    ++host->log_lines;
    if (level >= 4) ++host->log_errors;
    host->encoders.OnLog(text);
    if (host->verbose) {
      // Verbatim: the library's text as it came, its level in front.
      host->Event(Format("[log %d] ", level) + text);
    } else if (level >= 4) {
      host->Event(Format("[log %d] %s", level, StripNewlines(text).c_str()));
    }
  };
  manager->m_fileDoneCallback = [host](const std::wstring& path) {
    const std::string utf8 = WideToUtf8(path);
    host->files.OnDone(utf8, host->Seconds());
    host->Event("file done: " + utf8);
  };
  manager->m_errorCallback = [host](const std::wstring& path, int code) {
    const std::string utf8 = WideToUtf8(path);
    host->files.OnError(utf8, code, host->Seconds());
    std::string text = Format("write error %d (%s): %s", code, ErrorMeaning(code).c_str(),
                              utf8.c_str());
    if (code == kErrorDiskSpace) {
      text += "; the library wants more free space (see --min-free-gb)";
    }
    host->Event(text);
  };
  manager->m_encoderStatusCallback = [host](std::string vendor, bool ok, bool outdated) {
    const std::string text = Format("encoder status: %s %s%s", vendor.c_str(),
                                    ok ? "started" : "failed",
                                    outdated ? " (driver outdated)" : "");
    {
      std::lock_guard<std::mutex> lock(host->status_mutex);
      host->encoder_status = text;
    }
    host->Event(text);
  };
}

std::vector<ScheduledStep> Demo::Schedule(RecordManager* manager) {
  std::vector<ScheduledStep> steps;
  Host* host = &host_;
  if (o_.record) {
    const std::string path = OutPath("recording.mp4");
    steps.push_back({0, "StartRecord", [this, manager, host, path] {
                       host->files.Expect("recording", path);
                       const int rc = manager->StartRecord(Utf8ToWide(path));
                       if (rc == 0) {
                         recording_ = true;
                         host->Event("StartRecord " + path);
                       } else {
                         host->files.Refused(path, rc);
                         host->Event(Format("StartRecord %s refused (%d)", path.c_str(), rc));
                       }
                     }});
  }
  if (o_.pause) {
    steps.push_back({o_.pause_from_s, "PauseRecord", [this, manager, host] {
                       manager->PauseRecord();
                       paused_ = true;
                       host->Event("PauseRecord (the stream clock stands still)");
                     }});
    steps.push_back({o_.pause_to_s, "ResumeRecord", [this, manager, host] {
                       manager->ResumeRecord();
                       paused_ = false;
                       host->Event("ResumeRecord");
                     }});
  }
  if (o_.highlight) {
    const std::string path = OutPath("highlight.mp4");
    steps.push_back({o_.highlight_at_s, "StartHighlight", [this, manager, host, path] {
                       host->files.Expect("highlight", path);
                       host->Event(Format("StartHighlight %s (start %d, end %+d, exit %+d ms)",
                                          path.c_str(), o_.highlight_start_ms,
                                          o_.highlight_end_ms, o_.highlight_exit_ms));
                       manager->StartHighlight(Utf8ToWide(path), o_.highlight_start_ms,
                                               o_.highlight_end_ms, o_.highlight_exit_ms);
                     }});
  }
  if (o_.extend) {
    const std::string first = OutPath("highlight.mp4");
    const std::string second = OutPath("highlight-2.mp4");
    steps.push_back({o_.extend_at_s, "extend", [this, manager, host, first, second] {
                       // A request while the highlight is still being written extends
                       // it (under its own path, which keeps its one answer); once it
                       // is finished, a request starts a new clip under a new path.
                       std::string path = first;
                       if (host->files.IsDone(first)) {
                         path = second;
                         host->files.Expect("highlight 2", second);
                         host->Event("StartHighlight " + second +
                                     " (the first highlight has already finished: a new clip)");
                       } else {
                         host->Event(Format("StartHighlight again: extend the highlight, its "
                                            "end moves to %+d ms from now",
                                            o_.highlight_end_ms));
                       }
                       manager->StartHighlight(Utf8ToWide(path), o_.highlight_start_ms,
                                               o_.highlight_end_ms, o_.highlight_exit_ms);
                     }});
  }
  if (o_.playback) {
    const std::string path = OutPath("playback.mp4");
    steps.push_back({o_.playback_at_s, "StartPlayback", [this, manager, host, path] {
                       host->files.Expect("playback", path);
                       host->Event(Format("StartPlayback %s (start %d, end %+d ms)",
                                          path.c_str(), o_.playback_start_ms,
                                          o_.playback_end_ms));
                       manager->StartPlayback(Utf8ToWide(path), o_.playback_start_ms,
                                              o_.playback_end_ms);
                     }});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const ScheduledStep& a, const ScheduledStep& b) { return a.at_s < b.at_s; });
  return steps;
}

void Demo::UpdateRate() {
  const Clock::time_point now = Clock::now();
  const int64_t packets = pictures_ ? pictures_->stats().packets.load() : 0;
  const double elapsed = std::chrono::duration<double>(now - rate_since_).count();
  if (elapsed >= 1.0) {
    encode_fps_ = static_cast<double>(packets - rate_packets_) / elapsed;
    rate_packets_ = packets;
    rate_since_ = now;
  }
}

std::string Demo::ProgressLine() const {
  const PictureStats& p = pictures_->stats();
  const int64_t pushed = p.pushed.load();
  const double ms_per_picture =
      pushed > 0 ? static_cast<double>(p.push_us_total.load()) / 1000.0 / pushed : 0;
  std::string line = Format("%6.1f s  pictures %" PRId64 "  %4.1f fps  %4.1f ms", host_.Seconds(),
                            pushed, encode_fps_, ms_per_picture);
  if (capture_) {
    line += Format("  audio %.1f s", static_cast<double>(capture_->stats().frames_delivered) /
                                         settings_.sample_rate);
  }
  line += Format("  files %d/%d", host_.files.Finished(), host_.files.Expected());
  if (p.failed.load() > 0) line += Format("  refused %" PRId64, p.failed.load());
  if (recording_) line += paused_ ? "  PAUSED" : "  REC";
  return line;
}

int Demo::Run() {
  if (!PrepareSources() || !PrepareOutput()) return kExitUsage;

  // The library: from this executable's directory first, then by name.
  std::vector<std::string> candidates;
  if (!o_.library_path.empty()) {
    candidates.push_back(o_.library_path);
  } else {
    candidates.push_back(platform::HostExecutableDir() + "/libcastvault.so");
    candidates.push_back("libcastvault.so");
  }
  std::string error;
  std::unique_ptr<Library> library = Library::Open(candidates, &error);
  if (!library) {
    std::fprintf(stderr, "castvault-demo: cannot load the recording library:%s\n",
                 error.c_str());
    return kExitFailed;
  }
  library_path_ = library->path();
  // FFmpeg's own messages (the writer's "==========" lines and the like,
  // at its info level) reach standard error only with --verbose; warnings
  // and errors always do.
  constexpr int kFfmpegLogWarning = 24;  // AV_LOG_WARNING
  if (!o_.verbose) library->SetFfmpegLogLevel(kFfmpegLogWarning);

  // The graphics machine (--gpu): its adapters are set before the library
  // starts, and the host's device is made on its adapter.
  GpuHost gpu;
  const GpuMachine* machine = FindGpuMachine(o_.gpu);
  if (!machine || !gpu.Prepare(*machine, &error)) {
    std::fprintf(stderr, "castvault-demo: %s\n", machine ? error.c_str() : "unknown --gpu");
    return kExitFailed;
  }
  const std::string standins = PrepareStandIns(*machine);

  // The host's Direct3D 11 device, for texture pictures.
  std::unique_ptr<TextureTarget> texture;
  std::string adapter;
  if (o_.picture == PictureType::kTexture) {
    if (gpu.device()) {
      texture = TextureTarget::CreateOn(gpu.device(), gpu.context(), video_->width(),
                                        video_->height(), &error);
      adapter = gpu.adapter_name();
    } else {
      texture = TextureTarget::Create(video_->width(), video_->height(), &adapter, &error);
    }
    if (!texture) {
      std::fprintf(stderr, "castvault-demo: %s\n", error.c_str());
      return kExitFailed;
    }
  }

  PrintPlan();
  host_.console.Event("  library: " + library_path_);
  if (texture) host_.console.Event("  Direct3D 11 adapter: " + adapter);
  if (machine->host_adapter) {
    host_.console.Event(Format("  --gpu %s: the host's device is on %s", machine->name,
                               gpu.adapter_name().c_str()));
    if (*machine->note) host_.console.Event(Format("  --gpu %s: %s", machine->name, machine->note));
    if (!standins.empty()) host_.console.Event("  " + standins);
  }
  // The device handed to the library: the machine's, else the one textures
  // are drawn on, else none.
  ID3D11Device* host_device = gpu.device() ? gpu.device() : texture ? texture->device() : nullptr;
  ID3D11DeviceContext* host_context =
      gpu.device() ? gpu.context() : texture ? texture->context() : nullptr;

  std::vector<std::string> failures;
  bool interrupted = false;
  bool unsafe_to_unload = false;
  InstallSignalHandlers();
  {
    std::unique_ptr<RecordManager> manager(library->CreateRecordManager());
    if (!manager) {
      std::fprintf(stderr, "castvault-demo: CreateRecordManager returned null\n");
      return kExitFailed;
    }
    // The run's clock starts as the encode cache starts: the schedule, the
    // pattern's clock and the audio capture count from here.
    const Clock::time_point start = Clock::now();
    host_.start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    AssignCallbacks(manager.get());
    if (o_.min_free_gb >= 0) manager->SetDiskWarningSpace(static_cast<unsigned>(o_.min_free_gb));

    Host* host = &host_;
    manager->StartEncodeCache(host_device, host_context, settings_.config,
                              [host](bool started) {
                                host->audio_started = started;
                                host->Event(started ? "audio encoder started"
                                                    : "audio encoder did not start");
                              });

    if (!manager->isCaching()) {
      failures.push_back("the library did not start its encode cache (configuration refused)");
      host_.Event("StartEncodeCache: the encode cache did not start");
    } else {
      host_.Event("StartEncodeCache: encoding into the replay cache");
    }
    manager->SetMp4EncroptInfo(o_.sei_user_text, o_.sei_sec_text);
    if (capture_) {
      PacedCapture* capture = capture_.get();
      capture->Start(start);
      manager->setGetAudioDataCallback(
          [capture](void* buffer, int bytes) { return capture->Read(buffer, bytes); });
      manager->setClearAudioDataCallback([capture] { return capture->Clear(); });
    }
    // An encoder that takes no textures (the software one, NVENC through
    // CUDA) refuses them: like a host, the demo then reads its texture back
    // and pushes the picture as BGRA in memory.
    const bool read_back = texture && !manager->IsSupportD3D11HWEncode();
    if (read_back) {
      host_.Event(
          "--picture texture: the open encoder takes pictures in memory only "
          "(IsSupportD3D11HWEncode() is false), so every texture is read back and pushed as BGRA");
    }

    PictureThread pictures(manager.get(), video_.get(), o_, settings_.fps, texture.get(),
                           read_back, &host_.console, start);
    pictures_ = &pictures;
    rate_since_ = start;
    if (manager->isCaching()) pictures.Start();

    // The schedule.
    std::vector<ScheduledStep> steps = Schedule(manager.get());
    size_t next = 0;
    const auto at = [start](double s) {
      return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const Clock::time_point end = at(o_.duration_s);
    const auto tick = std::chrono::milliseconds(200);
    while (manager->isCaching()) {
      if (g_interrupts > 0) {
        interrupted = true;
        host_.Event("interrupted: stopping early (press Ctrl-C again to stop waiting)");
        break;
      }
      if (pictures.stats().source_failed) {
        failures.push_back("the picture source failed: " + pictures.source_error());
        break;
      }
      Clock::time_point now = Clock::now();
      while (next < steps.size() && now >= at(steps[next].at_s)) {
        steps[next].run();
        ++next;
        now = Clock::now();
      }
      if (now >= end) break;
      UpdateRate();
      host_.console.Progress(ProgressLine());
      Clock::time_point wake = std::min(now + tick, end);
      if (next < steps.size()) wake = std::min(wake, at(steps[next].at_s));
      std::this_thread::sleep_until(wake);
    }

    // Stop: close a pause that is still open so the clip writers see the
    // clock move, stop the recording, then wait for every file.
    if (paused_) {
      manager->ResumeRecord();
      paused_ = false;
      host_.Event("ResumeRecord (the pause was still open)");
    }
    if (recording_) {
      record_length_ms_ = manager->StopRecord();
      recording_ = false;
      host_.Event(Format("StopRecord: %d ms recorded", record_length_ms_));
    }
    double timeout_s = o_.done_timeout_s;
    if (pictures.stats().packets.load() == 0 && timeout_s > 3) {
      timeout_s = 3;  // no video was ever encoded: clips cannot finish
      host_.Event("no video was encoded; waiting at most 3 s for files");
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(timeout_s));
    const sig_atomic_t interrupts_before = g_interrupts;
    while (host_.files.Pending() > 0) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      if (g_interrupts > interrupts_before) {
        interrupted = true;
        host_.Event("interrupted: not waiting for the remaining files");
        break;
      }
      UpdateRate();
      host_.console.Progress(ProgressLine());
      host_.files.WaitPending(std::min(now + tick, deadline));
    }
    const int pending = host_.files.Pending();
    if (pending > 0) {
      failures.push_back(Format("%d file(s) not reported done within %g s", pending, timeout_s));
      unsafe_to_unload = true;  // their writer threads may still be running
    }
    UpdateRate();
    host_.console.Progress(ProgressLine());
    host_.console.EndProgress();

    pictures.Stop();
    pictures_ = nullptr;
    final_stats_.pushed = pictures.stats().pushed.load();
    final_stats_.packets = pictures.stats().packets.load();
    final_stats_.empty = pictures.stats().empty.load();
    final_stats_.failed = pictures.stats().failed.load();
    final_stats_.last_error = pictures.stats().last_error.load();
    final_stats_.late = pictures.stats().late_skipped.load();
    final_stats_.read_back = pictures.stats().read_back.load();
    final_stats_.push_us_total = pictures.stats().push_us_total.load();
    final_stats_.push_us_max = pictures.stats().push_us_max.load();
    final_stats_.bytes = pictures.stats().packet_bytes.load();
    final_stats_.seconds = host_.Seconds();

    const bool highlights_ended = manager->StopHighlight();
    const bool playbacks_ended = manager->StopPlayback();
    if (!highlights_ended || !playbacks_ended) {
      host_.Event(Format("StopHighlight %s, StopPlayback %s: a clip writer did not end in time",
                         highlights_ended ? "true" : "false", playbacks_ended ? "true" : "false"));
      unsafe_to_unload = true;
    }
    manager->StopEncodeCache();
    host_.Event("StopEncodeCache");
  }  // the RecordManager is deleted here
  texture.reset();
  if (unsafe_to_unload) {
    host_.console.Event(
        "library threads may still be running: libcastvault.so stays loaded until exit");
    library->KeepLoaded();
  }
  library.reset();
  return Summarize(failures, interrupted);
}

int Demo::Summarize(const std::vector<std::string>& run_failures, bool interrupted) {
  std::vector<std::string> failures = run_failures;
  const std::vector<OutputFile> files = host_.files.Snapshot();
  bool ffprobe_missing = false;
  int intact = 0;
  int expected = 0;

  std::printf("\nFiles in %s/:\n", out_dir_.c_str());
  if (files.empty()) std::printf("  (none requested)\n");
  for (const OutputFile& file : files) {
    FileReport r;
    r.file = file;
    struct stat info {};
    if (stat(file.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      r.exists = true;
      r.size_bytes = static_cast<int64_t>(info.st_size);
      r.probe_ok = ProbeDuration(file.path, &r.duration, &ffprobe_missing);
      if (!verify_tool_.empty()) r.verified = Verify(verify_tool_, file.path, &r.verdict);
    }
    std::string state;
    if (file.done) {
      state = Format("done at %.2f s", file.done_at_s);
    } else if (file.error_code != 0) {
      state = Format("error %d: %s", file.error_code, ErrorMeaning(file.error_code).c_str());
    } else {
      state = "no file-done report";
    }
    if (!file.expected) state += " (not requested)";
    std::printf("  %-12s %-16s %10s %11" PRId64 " bytes  %s\n", file.label.c_str(),
                BaseName(file.path).c_str(), r.exists ? r.duration.c_str() : "-",
                r.size_bytes, r.exists ? state.c_str() : (state + ", no file").c_str());
    if (r.exists && !verify_tool_.empty()) {
      std::printf("  %-12s castvault-verify: %s\n", "", r.verdict.c_str());
    }

    if (file.expected) ++expected;
    const std::string who = file.label + " (" + BaseName(file.path) + ")";
    const size_t before = failures.size();
    if (file.error_code != 0) {
      failures.push_back(Format("%s: error %d, %s", who.c_str(), file.error_code,
                                ErrorMeaning(file.error_code).c_str()));
    } else if (!file.done && file.expected) {
      failures.push_back(who + ": the library never reported it done");
    } else if (file.done && !r.exists) {
      failures.push_back(who + ": reported done, but there is no such file");
    } else if (r.exists && r.size_bytes == 0) {
      failures.push_back(who + ": the file is empty");
    } else if (r.exists && !ffprobe_missing && !r.probe_ok) {
      failures.push_back(who + ": ffprobe cannot read it");
    } else if (r.exists && !verify_tool_.empty() && !r.verified) {
      failures.push_back(who + ": castvault-verify: " + r.verdict);
    }
    if (failures.size() == before && file.done && file.expected) ++intact;
  }

  const FinalStats& p = final_stats_;
  std::printf("\nPictures: %" PRId64 " pushed, %" PRId64 " encoded (%.1f per second of the run), %" PRId64
              " not encoded (starting up or paused), %" PRId64 " refused",
              p.pushed, p.packets, p.seconds > 0 ? static_cast<double>(p.packets) / p.seconds : 0,
              p.empty, p.failed);
  if (p.failed > 0) std::printf(" (last error %d)", p.last_error);
  std::printf(", %" PRId64 " late slots skipped\n", p.late);
  if (p.pushed > 0) {
    std::printf("          PushFrameToEncoder %.1f ms on average, %.1f ms at most; %.2f MB of "
                "H.264\n",
                static_cast<double>(p.push_us_total) / 1000.0 / p.pushed,
                static_cast<double>(p.push_us_max) / 1000.0, static_cast<double>(p.bytes) / 1e6);
  }
  if (p.failed > 0 && o_.picture == PictureType::kTexture) {
    failures.push_back(Format("%" PRId64 " texture pictures were refused by the encoder", p.failed));
  }
  if (p.pushed > 0 && p.packets == 0) failures.push_back("no picture was encoded");
  if (capture_) {
    const CaptureStats a = capture_->stats();
    std::printf("Audio:    %.2f s read by the library in %" PRId64 " calls (%" PRId64
                " more found too little captured yet), %" PRId64 " clear%s\n",
                static_cast<double>(a.frames_delivered) / settings_.sample_rate, a.calls_served,
                a.calls_empty, a.clears, a.clears == 1 ? "" : "s");
    if (a.frames_overrun > 0) {
      std::printf("          %.2f s overran the 1 s capture buffer%s\n",
                  static_cast<double>(a.frames_overrun) / settings_.sample_rate,
                  o_.pause ? " (the library reads no audio while paused)" : "");
    }
    if (!host_.audio_started) failures.push_back("the audio encoder never reported its start");
  } else {
    std::printf("Audio:    capture off\n");
  }
  if (record_length_ms_ >= 0) std::printf("StopRecord: %d ms recorded\n", record_length_ms_);
  {
    std::lock_guard<std::mutex> lock(host_.status_mutex);
    if (!host_.encoder_status.empty()) std::printf("Encoder:  %s\n", host_.encoder_status.c_str());
  }
  {
    // Which encoder wrote the video, as the library's log lines tell it.
    const std::vector<std::string> steps = host_.encoders.Steps();
    if (steps.empty()) {
      std::printf("Video:    no encoder selection seen in the log lines\n");
    } else {
      std::string chain;
      for (const std::string& step : steps) chain += (chain.empty() ? "" : " -> ") + step;
      const std::string how = host_.encoders.FinalMode();
      std::printf("Video:    %s%s %s the files (selection: %s)\n", steps.back().c_str(),
                  how.empty() ? "" : (" (" + how + ")").c_str(),
                  p.packets > 0 ? "wrote" : "was opened but wrote no video into", chain.c_str());
      if (p.read_back > 0) {
        std::printf("          it takes no textures: the host read %" PRId64
                    " textures back and pushed them as BGRA in memory\n",
                    p.read_back);
      }
    }
  }
  std::printf("Library:  %d log lines, %d at error level%s\n", host_.log_lines.load(),
              host_.log_errors.load(), o_.verbose ? "" : " (--verbose prints them all)");
  if (ffprobe_missing) std::printf("Note:     ffprobe not found; durations not measured\n");
  if (!verify_note_.empty()) std::printf("Note:     %s\n", verify_note_.c_str());

  {
    // A report of the Direct3D 11 layer or a stand-in runtime is a rule the
    // run broke, whatever the files say. Those made from here on (while the
    // library and the runtimes unload) fail the process at its exit.
    const d3d11sw::TakenReports reports = d3d11sw::TakeReportsWithTexts();
    std::printf("Reports:  %llu of the Direct3D 11 layer or a stand-in runtime\n",
                static_cast<unsigned long long>(reports.count));
    if (reports.count > 0) {
      failures.push_back(Format("%llu report(s) of the Direct3D 11 layer or a stand-in runtime",
                                static_cast<unsigned long long>(reports.count)));
      for (const std::string& text : reports.texts) failures.push_back("  " + text);
    }
  }
  if (interrupted) failures.push_back("interrupted");
  if (failures.empty()) {
    std::printf("\nResult: OK, %d of %d files written%s\n", intact, expected,
                verify_tool_.empty() ? " (not verified)" : " and verified intact");
    return kExitOk;
  }
  std::printf("\nResult: FAILED\n");
  for (const std::string& failure : failures) std::printf("  - %s\n", failure.c_str());
  return interrupted ? kExitInterrupted : kExitFailed;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
  demo::Options options;
  switch (demo::ParseOptions(argc, argv, &options)) {
    case demo::ParseOutcome::kHelpShown:
      return 0;
    case demo::ParseOutcome::kError:
      return 2;
    case demo::ParseOutcome::kRun:
      break;
  }
  d3d11sw::FailProcessOnReports();
  demo::Demo demo_run(options);
  return demo_run.Run();
}
