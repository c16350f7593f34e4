// Judging a written file from outside the library: ffprobe's duration and
// castvault-verify's verdict. Each runs the tool as a child process (looked
// up in PATH unless given as a path) and waits for it; control thread.
#pragma once

#include <string>

namespace demo {

// ffprobe's duration of a file ("12.34 s"); false with the reason ("?",
// "unreadable") in *text, and *ffprobe_missing set when ffprobe cannot run.
bool ProbeDuration(const std::string& path, std::string* text, bool* ffprobe_missing);

// Runs castvault-verify (`tool`) on `path`; true when it finds the file
// intact. *verdict is its verdict line, or why it could not judge.
bool Verify(const std::string& tool, const std::string& path, std::string* verdict);

}  // namespace demo
