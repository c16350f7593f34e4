/*
 * Runs the external checkers as child processes with a time limit and standard error merged into
 * standard output, then turns what they print into short texts. ffprobe's first line becomes a
 * duration, and the verify tool's last non-blank line becomes its verdict.
 */
#include "Verification.h"

#include <cstdint>
#include <vector>

#include "Text.h"
#include "platform/Process.h"

namespace demo {
namespace {

// Runs a helper program (ffprobe, castvault-verify; looked up in PATH unless
// a path) and collects what it prints on standard output and error; it is
// killed after `timeout_s` seconds.
platform::ProcessRun RunTool(const std::vector<std::string>& argv, int timeout_s) {
  return platform::RunProcess(argv, int64_t{timeout_s} * 1000,
                              platform::SpawnOptions{/*search_path=*/true, /*merge_stderr=*/true});
}

}  // namespace

bool ProbeDuration(const std::string& path, std::string* text, bool* ffprobe_missing) {
  const platform::ProcessRun r = RunTool(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, 30);
  if (!r.started) {
    *ffprobe_missing = true;
    *text = "?";
    return false;
  }
  double seconds = 0;
  // Only the first line is parsed, so "12.345678\n" gives "12.35 s"; a non-zero exit status or
  // text such as "N/A" gives "unreadable".
  const std::string first = StripNewlines(r.output.substr(0, r.output.find('\n')));
  if (r.exit_code == 0 && ParseDouble(first, 0, 1e9, &seconds)) {
    *text = Format("%.2f s", seconds);
    return true;
  }
  *text = "unreadable";
  return false;
}

bool Verify(const std::string& tool, const std::string& path, std::string* verdict) {
  const platform::ProcessRun r = RunTool({tool, path}, 120);
  std::string last;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = StripNewlines(r.output.substr(start, end - start));
    // Blank lines are skipped, so the verdict is the tool's last line with content.
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
    start = end + 1;
  }
  if (!r.started) {
    *verdict = "cannot run " + tool + ": " + r.error;
    return false;
  }
  // A timeout gets its own verdict; otherwise the result is exit status 0, whatever the tool
  // printed.
  if (r.result == platform::ChildProcess::Result::kTimedOut) {
    *verdict = "castvault-verify did not finish within 120 s";
    return false;
  }
  *verdict = last.empty() ? Format("(no output, exit status %d)", r.exit_code) : last;
  return r.exit_code == 0;
}

}  // namespace demo
