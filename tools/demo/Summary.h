// The end of a run: every file the library was asked for (or reported)
// with its size, ffprobe's duration and castvault-verify's verdict; the
// pictures', the audio's and the library's figures; the result line and the
// demo's exit status. Control thread, once the RecordManager is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AudioSource.h"
#include "Host.h"
#include "Options.h"

namespace demo {

// The demo's exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// The picture thread's counters at its stop.
struct PictureTotals {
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
};

// What the run leaves for its summary.
struct RunSummary {
  const Options* options = nullptr;
  std::string out_dir;
  std::string verify_tool;  // empty: verification skipped
  std::string verify_note;  // why it was skipped, or empty
  PictureTotals pictures;
  const PacedCapture* capture = nullptr;  // null: audio capture off
  int sample_rate = 0;
  int record_length_ms = -1;  // -1: no recording was stopped
  std::vector<std::string> failures;  // of the run itself
  bool interrupted = false;
};

// Judges every file, prints the summary to standard output and returns the
// exit status.
int Summarize(const RunSummary& run, Host* host);

}  // namespace demo
