/*
 * Judges written files by running shell commands through the platform's process runner: ffprobe
 * for stream and container facts, ffmpeg for a full decode, and castvault-verify for its verdict.
 * Each path is single-quoted by Quote before it is joined into a command line. TempDir makes a
 * fresh directory with mkdtemp and removes it on destruction unless CASTVAULT_KEEP_TEST_FILES is
 * set.
 */
#include "common/Probe.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <sstream>

#include "platform/Platform.h"
#include "platform/Process.h"

namespace testutil {

std::string RunCommand(const std::string& command, int* status) {
  // The commands are the tests' own shell lines (quoting and redirections
  // included), run through the platform's process runner.
  platform::ProcessRun run = platform::RunProcess({"/bin/sh", "-c", command}, -1);
  // A child that did not start, or did not exit normally (for example, was killed by a signal),
  // reports -1 rather than an exit code.
  if (status) {
    *status = run.started && run.result == platform::ChildProcess::Result::kExited
                  ? run.exit_code
                  : -1;
  }
  return run.output;
}

std::string Quote(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<StreamInfo> ProbeStreams(const std::string& path) {
  std::string out = RunCommand(
      "ffprobe -v error -count_frames -show_entries "
      "stream=index,codec_name,codec_type,width,height,sample_rate,channels,duration,nb_read_frames "
      "-of default=noprint_wrappers=0 " +
      Quote(path) + " 2>/dev/null");
  std::vector<StreamInfo> streams;
  std::istringstream lines(out);
  std::string line;
  StreamInfo current;
  // ffprobe prints each stream as key=value lines between [STREAM] and [/STREAM], so a stream is
  // appended only at its closing marker.
  while (std::getline(lines, line)) {
    if (line == "[STREAM]") {
      current = StreamInfo{};
    } else if (line == "[/STREAM]") {
      streams.push_back(current);
    } else {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      // "N/A" becomes 0, and atof also gives 0 for text it cannot parse.
      auto number = [&value] { return value == "N/A" ? 0.0 : std::atof(value.c_str()); };
      if (key == "index") current.index = static_cast<int>(number());
      if (key == "codec_name") current.codec = value;
      if (key == "codec_type") current.codec_type = value;
      if (key == "width") current.width = static_cast<int>(number());
      if (key == "height") current.height = static_cast<int>(number());
      if (key == "sample_rate") current.sample_rate = static_cast<int>(number());
      if (key == "channels") current.channels = static_cast<int>(number());
      if (key == "duration") current.duration = number();
      if (key == "nb_read_frames") current.frames = static_cast<int>(number());
    }
  }
  return streams;
}

double ProbeFormatDuration(const std::string& path) {
  std::string out = RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                               Quote(path) + " 2>/dev/null");
  // With csv=p=0 the output is the bare number; empty output from an unreadable file yields 0.
  return std::atof(out.c_str());
}

bool DecodesCleanly(const std::string& path, std::string* errors) {
  int status = 0;
  // The null output keeps each stream's own time base: with ffmpeg's default
  // of 1/frame rate, pictures pushed less than a frame interval apart (the
  // stream's times are the host's push times) would collide there and be
  // reported, though the file is sound.
  std::string out = RunCommand(
      "ffmpeg -nostdin -v error -i " + Quote(path) + " -enc_time_base -1 -f null - 2>&1", &status);
  if (errors) *errors = out;
  // With -v error and stderr merged into the captured output, any printed line is an error, so
  // clean needs both exit status 0 and no output.
  return status == 0 && out.empty();
}

std::string VerifyVerdict(const std::string& path, int* status) {
  std::string tool = platform::HostExecutableDir() + "/castvault-verify";
  std::string out = RunCommand(Quote(tool) + " " + Quote(path) + " 2>&1", status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are dropped first so rfind finds the start of the last non-empty line;
  // output with no newline is returned whole.
  size_t last = out.rfind('\n');
  return last == std::string::npos ? out : out.substr(last + 1);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "castvault-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  char* made = mkdtemp(pattern.data());
  // On failure path_ stays empty, and the destructor then removes nothing.
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty() && !getenv("CASTVAULT_KEEP_TEST_FILES")) std::filesystem::remove_all(path_, ec);
}

}  // namespace testutil
