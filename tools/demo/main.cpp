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
// This file holds the run itself: the output folder, the plan, the control
// loop and the teardown. Its parts: Sources (the settings and where pictures
// and audio come from), Host (the callbacks), Schedule (the steps),
// Summary (the files judged through Verification, the figures, the result).
//
// Threads: main (the control thread: schedule, progress, teardown), the
// picture thread (PushFrameToEncoder), and the library's own threads, which
// call the callbacks.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioSource.h"
#include "Gpu.h"
#include "Host.h"
#include "Library.h"
#include "Options.h"
#include "Pictures.h"
#include "Schedule.h"
#include "Sources.h"
#include "StandIns.h"
#include "Summary.h"
#include "Text.h"
#include "VideoSource.h"
#include "castvault/RecordManager.h"
#include "platform/Platform.h"
#include "platform/d3d11/Reports.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_interrupts = 0;

void OnSignal(int) { g_interrupts = g_interrupts + 1; }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

class Demo {
 public:
  explicit Demo(const Options& options) : o_(options) { host_.verbose = options.verbose; }

  int Run();

 private:
  bool PrepareOutput();
  void PrintPlan() const;
  std::string ProgressLine() const;
  void UpdateRate();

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

  PictureTotals final_stats_;  // the picture thread's, kept for the summary

  RunState state_;  // seen by the schedule and the progress line
  int record_length_ms_ = -1;
  double encode_fps_ = 0;
  Clock::time_point rate_since_{};
  int64_t rate_packets_ = 0;
};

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
  if (state_.recording) line += state_.paused ? "  PAUSED" : "  REC";
  return line;
}

int Demo::Run() {
  if (!PrepareSources(o_, &settings_, &video_, &capture_) || !PrepareOutput()) return kExitUsage;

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
    AssignCallbacks(&host_, manager.get());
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
    std::vector<ScheduledStep> steps = MakeSchedule(o_, out_dir_, manager.get(), &host_, &state_);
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
    if (state_.paused) {
      manager->ResumeRecord();
      state_.paused = false;
      host_.Event("ResumeRecord (the pause was still open)");
    }
    if (state_.recording) {
      record_length_ms_ = manager->StopRecord();
      state_.recording = false;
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

  RunSummary summary;
  summary.options = &o_;
  summary.out_dir = out_dir_;
  summary.verify_tool = verify_tool_;
  summary.verify_note = verify_note_;
  summary.pictures = final_stats_;
  summary.capture = capture_.get();
  summary.sample_rate = settings_.sample_rate;
  summary.record_length_ms = record_length_ms_;
  summary.failures = std::move(failures);
  summary.interrupted = interrupted;
  return Summarize(summary, &host_);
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
