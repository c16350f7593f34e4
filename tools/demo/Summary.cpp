/*
 * Builds the end-of-run report. For each file in the host's snapshot, it stats the file, probes
 * its duration with ffprobe, optionally runs the verify tool, prints one line and records at most
 * one failure. It then prints the picture, audio, encoder-selection and log figures, and adds the
 * Direct3D 11 layer's reports to the failures. The run's own failures come first in the list, and
 * per-file and later failures are appended after them. The result line and the exit status come
 * from that list, with 130 chosen over 1 when the run was interrupted.
 */
#include "Summary.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "Files.h"
#include "Text.h"
#include "Verification.h"
#include "platform/d3d11/Reports.h"

namespace demo {
namespace {

// Everything after the last '/', or the whole path when there is none; "out/a.mp4" gives "a.mp4".
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Findings for one file: the duration stays "?" and the size 0 unless the path is a regular file.
struct FileReport {
  OutputFile file;
  bool exists = false;
  int64_t size_bytes = 0;
  std::string duration = "?";
  bool probe_ok = false;
  std::string verdict;
  bool verified = false;
};

}  // namespace

int Summarize(const RunSummary& run, Host* host) {
  const Options& o = *run.options;
  std::vector<std::string> failures = run.failures;
  // The loop works on this copy, taken once at the start.
  const std::vector<OutputFile> files = host->files.Snapshot();
  bool ffprobe_missing = false;
  int intact = 0;
  int expected = 0;

  std::printf("\nFiles in %s/:\n", run.out_dir.c_str());
  if (files.empty()) std::printf("  (none requested)\n");
  for (const OutputFile& file : files) {
    FileReport r;
    r.file = file;
    struct stat info {};
    // Only a regular file is probed and verified; a missing path or a directory leaves exists
    // false, so "-" is printed for its duration.
    if (stat(file.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      r.exists = true;
      r.size_bytes = static_cast<int64_t>(info.st_size);
      // ffprobe_missing is shared by all files and only ever set, so once ffprobe fails to start
      // it stays set for the later files and for the note below.
      r.probe_ok = ProbeDuration(file.path, &r.duration, &ffprobe_missing);
      if (!run.verify_tool.empty()) r.verified = Verify(run.verify_tool, file.path, &r.verdict);
    }
    std::string state;
    // A done report wins over an error code in the printed state, while the failure checks below
    // look at the error code first.
    if (file.done) {
      state = Format("done at %.2f s", file.done_at_s);
    } else if (file.error_code != 0) {
      state = Format("error %d: %s", file.error_code, ErrorMeaning(file.error_code).c_str());
    } else {
      state = "no file-done report";
    }
    if (!file.expected) state += " (not requested)";
    // A file that is not on disk prints "-" for its duration and gets ", no file" added to its
    // state.
    std::printf("  %-12s %-16s %10s %11" PRId64 " bytes  %s\n", file.label.c_str(),
                BaseName(file.path).c_str(), r.exists ? r.duration.c_str() : "-",
                r.size_bytes, r.exists ? state.c_str() : (state + ", no file").c_str());
    if (r.exists && !run.verify_tool.empty()) {
      std::printf("  %-12s castvault-verify: %s\n", "", r.verdict.c_str());
    }

    if (file.expected) ++expected;
    const std::string who = file.label + " (" + BaseName(file.path) + ")";
    // The failure count before the checks, compared afterwards to tell whether this file added a
    // failure.
    const size_t before = failures.size();
    // An else-if chain, so each file adds at most one failure, the first that applies: error code,
    // never reported done, done but missing, empty, unreadable by ffprobe, rejected by the
    // verifier. A file that was not requested and not done adds none.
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
    } else if (r.exists && !run.verify_tool.empty() && !r.verified) {
      failures.push_back(who + ": castvault-verify: " + r.verdict);
    }
    // Intact means requested, reported done, and no failure added by this file's checks.
    if (failures.size() == before && file.done && file.expected) ++intact;
  }

  const PictureTotals& p = run.pictures;
  // The rate divides encoded packets by the run's seconds, so 300 packets in 10.0 s prints 30.0; a
  // run of zero seconds prints 0.
  std::printf("\nPictures: %" PRId64 " pushed, %" PRId64 " encoded (%.1f per second of the run), %" PRId64
              " not encoded (starting up or paused), %" PRId64 " refused",
              p.pushed, p.packets, p.seconds > 0 ? static_cast<double>(p.packets) / p.seconds : 0,
              p.empty, p.failed);
  if (p.failed > 0) std::printf(" (last error %d)", p.last_error);
  std::printf(", %" PRId64 " late slots skipped\n", p.late);
  // The pushed > 0 guard keeps the average from dividing by zero. Push times are kept in
  // microseconds and shown in milliseconds: 45000 us over 30 pushes prints 1.5 ms.
  if (p.pushed > 0) {
    std::printf("          PushFrameToEncoder %.1f ms on average, %.1f ms at most; %.2f MB of "
                "H.264\n",
                static_cast<double>(p.push_us_total) / 1000.0 / p.pushed,
                static_cast<double>(p.push_us_max) / 1000.0, static_cast<double>(p.bytes) / 1e6);
  }
  // Refused pictures fail the run only for texture pictures; refused memory pictures are counted
  // above but not failed.
  if (p.failed > 0 && o.picture == PictureType::kTexture) {
    failures.push_back(Format("%" PRId64 " texture pictures were refused by the encoder", p.failed));
  }
  // Pictures went in but no packet came out, so the encoder produced nothing.
  if (p.pushed > 0 && p.packets == 0) failures.push_back("no picture was encoded");
  if (run.capture) {
    const CaptureStats a = run.capture->stats();
    // Seconds are frame counts divided by the sample rate: 96000 frames at 48000 Hz print 2.00 s.
    std::printf("Audio:    %.2f s read by the library in %" PRId64 " calls (%" PRId64
                " more found too little captured yet), %" PRId64 " clear%s\n",
                static_cast<double>(a.frames_delivered) / run.sample_rate, a.calls_served,
                a.calls_empty, a.clears, a.clears == 1 ? "" : "s");
    if (a.frames_overrun > 0) {
      std::printf("          %.2f s overran the 1 s capture buffer%s\n",
                  static_cast<double>(a.frames_overrun) / run.sample_rate,
                  o.pause ? " (the library reads no audio while paused)" : "");
    }
    if (!host->audio_started) failures.push_back("the audio encoder never reported its start");
  } else {
    std::printf("Audio:    capture off\n");
  }
  if (run.record_length_ms >= 0) std::printf("StopRecord: %d ms recorded\n", run.record_length_ms);
  {
    // encoder_status is guarded by the host's mutex, so it is read under the lock.
    std::lock_guard<std::mutex> lock(host->status_mutex);
    if (!host->encoder_status.empty()) std::printf("Encoder:  %s\n", host->encoder_status.c_str());
  }
  {
    // Which encoder wrote the video, as the library's log lines tell it.
    const std::vector<std::string> steps = host->encoders.Steps();
    if (steps.empty()) {
      std::printf("Video:    no encoder selection seen in the log lines\n");
    } else {
      std::string chain;
      // Joins the selection steps with " -> "; the last step is the one printed as the encoder
      // that wrote the files.
      for (const std::string& step : steps) chain += (chain.empty() ? "" : " -> ") + step;
      const std::string how = host->encoders.FinalMode();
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
  std::printf("Library:  %d log lines, %d at error level%s\n", host->log_lines.load(),
              host->log_errors.load(), o.verbose ? "" : " (--verbose prints them all)");
  if (ffprobe_missing) std::printf("Note:     ffprobe not found; durations not measured\n");
  if (!run.verify_note.empty()) std::printf("Note:     %s\n", run.verify_note.c_str());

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
  // An interruption is always a failure, and it alone selects exit status 130 instead of 1.
  if (run.interrupted) failures.push_back("interrupted");
  // With no failures, every requested file was reported done without a failure of its own, so the
  // two counts printed here are equal.
  if (failures.empty()) {
    std::printf("\nResult: OK, %d of %d files written%s\n", intact, expected,
                run.verify_tool.empty() ? " (not verified)" : " and verified intact");
    return kExitOk;
  }
  std::printf("\nResult: FAILED\n");
  for (const std::string& failure : failures) std::printf("  - %s\n", failure.c_str());
  return run.interrupted ? kExitInterrupted : kExitFailed;
}

}  // namespace demo
