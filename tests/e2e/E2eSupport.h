// What the end-to-end tests need beyond the shared host: the stream clock as
// the host can read it, polling waits, counts of the process's threads and
// descriptors, decoded pictures and audio levels of written files, and a way
// for a test to run itself again in a child process (a copy of this binary
// without some library beside it, or without root's privileges).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "castvault/RecordManager.h"
#include "common/Host.h"

namespace e2e {

std::wstring Wide(const std::string& text);
bool Exists(const std::string& path);

// Milliseconds on the manager's stream clock now: the clock its packets are
// stamped with, standing still while paused.
int64_t StreamTimeMs(RecordManager& manager);

// Polls `done` every 10 ms until it holds or `timeout` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Watches the host's count of encoded pictures on a thread of its own and
// keeps the longest time between two of them: how far, at worst, the newest
// encoded picture trailed the pictures pushed. The host must outlive it.
class EncodeGapMeter {
 public:
  explicit EncodeGapMeter(const testutil::Host& host);
  ~EncodeGapMeter();
  EncodeGapMeter(const EncodeGapMeter&) = delete;
  EncodeGapMeter& operator=(const EncodeGapMeter&) = delete;

  // Ends the watch (once; later calls return the same); the longest gap in
  // seconds.
  double Stop();

 private:
  void Run();

  const testutil::Host& host_;
  std::atomic<bool> running_{true};
  double longest_s_ = 0;  // written by the watching thread, read after the join
  std::thread thread_;
};

// Entries of /proc/self/task and /proc/self/fd.
int ThreadCount();
int OpenDescriptorCount();

// The luma plane of picture `index` of the file's video, `width` x `height`
// bytes; empty when ffmpeg cannot give it.
std::vector<uint8_t> DecodeLuma(const std::string& path, int index, int width, int height);
// The colour description of the file's video stream as ffprobe names it
// ("bt709", "tv", ...; "unknown" when the stream carries none).
struct ColourTags {
  std::string space, primaries, transfer, range;
};
ColourTags ProbeColourTags(const std::string& path);
// Picture `index` of the file's video as packed RGB (3 bytes a pixel,
// `width` x `height`), converted by the stream's own colour description with
// accurate rounding. A stream without one is taken as BT.709 limited range,
// as players take HD video; ffmpeg alone would take it as BT.601. Empty when
// ffmpeg cannot give it.
std::vector<uint8_t> DecodeRgb(const std::string& path, int index, int width, int height);
// ffmpeg's volumedetect mean volume of the audio stream in dB; -1000 when it
// cannot tell.
double MeanVolumeDb(const std::string& path);

// --- Child processes ---------------------------------------------------------

struct ChildSetup {
  // Run a copy of this binary from a scratch folder, beside copies of the
  // libraries and of castvault-verify next to this binary, except those
  // whose file names start with one of `leave_out`. Otherwise this binary
  // itself runs.
  bool copy_binary = false;
  std::vector<std::string> leave_out;
  // Programs beside this binary copied too (such as the capability probes).
  std::vector<std::string> also_copy;
  // Files written beside the copy: name and content.
  std::vector<std::pair<std::string, std::string>> files;
  // Handed to the child, read there with ChildMode().
  std::string mode;
  std::chrono::seconds timeout{90};
};

struct ChildOutcome {
  bool ended = false;  // false: it was killed at the timeout
  int exit_status = -1;
  // What the child reported: "passed", "failed" or "skipped: <reason>";
  // empty when it reported nothing (crashed).
  std::string verdict;
};

// Runs the current test (only it) in a child process and waits for it.
ChildOutcome RunCurrentTestInChild(const ChildSetup& setup);
// In the parent: the child must have ended by itself and passed; a child that
// skipped skips the test with its reason.
void JudgeChild(const ChildOutcome& outcome);
// True in such a child.
bool InChild();
std::string ChildMode();
// Reports the child's verdict from the failures recorded so far; the child
// calls it at the end of its part of the test.
void ReportChildVerdict();
// Reports a skip with its reason; the child then returns GTEST_SKIP().
void ReportChildSkip(const std::string& reason);

// Drops root for good: uid and gid 65534 (nobody), no supplementary groups,
// still dumpable (the leak checker attaches to the process at exit). False
// with the reason when it cannot.
bool DropPrivileges(std::string* reason);

}  // namespace e2e
