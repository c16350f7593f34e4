// Judging written files with the real tools: ffprobe and ffmpeg from PATH,
// castvault-verify from the test binary's directory.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Runs a shell command; returns its standard output and sets *status to its
// exit status.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Quotes a path for the shell.
std::string Quote(const std::string& path);

struct StreamInfo {
  int index = -1;
  std::string codec;  // "h264", "aac"
  std::string codec_type;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  double duration = 0;  // seconds; 0 when ffprobe gives none
  int frames = 0;       // decoded frames (ffprobe -count_frames)
};

// Streams of a file in index order; empty when ffprobe cannot read it.
std::vector<StreamInfo> ProbeStreams(const std::string& path);
double ProbeFormatDuration(const std::string& path);
// True when a full decode reports no error.
bool DecodesCleanly(const std::string& path, std::string* errors = nullptr);
// The last line castvault-verify prints for the file, and its exit status.
std::string VerifyVerdict(const std::string& path, int* status = nullptr);

// A fresh directory under the system's temporary directory, removed with its
// contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testutil
