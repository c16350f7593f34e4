/*
 * Serializes all stderr output under one mutex. On a terminal, an event first blanks the progress
 * line, prints its own line, then redraws the remembered progress text below it. Without a
 * terminal, progress updates are throttled and printed as plain lines.
 */
#include "Console.h"

#include <unistd.h>

#include <cstdio>

namespace demo {

// Decided once, from stderr only, at construction.
Console::Console() : tty_(isatty(STDERR_FILENO) == 1) {}

void Console::ClearProgressLocked() {
  if (!tty_ || !progress_shown_) return;
  // Carriage return, blanks over the old text, carriage return.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_.size()), "");
  // After the blanking, the cursor sits at column zero of an empty line, ready for an event.
  progress_shown_ = false;
}

void Console::DrawProgressLocked() {
  if (!tty_ || progress_.empty()) return;
  std::fprintf(stderr, "\r%s", progress_.c_str());
  progress_shown_ = true;
}

void Console::Event(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearProgressLocked();
  std::fprintf(stderr, "%s\n", line.c_str());
  DrawProgressLocked();
  std::fflush(stderr);
}

void Console::Progress(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tty_) {
    ClearProgressLocked();
    progress_ = line;
    DrawProgressLocked();
  } else {
    const auto now = std::chrono::steady_clock::now();
    // Updates within a second of the last printed one are dropped, not queued.
    if (now - last_plain_progress_ < std::chrono::seconds(1)) return;
    last_plain_progress_ = now;
    progress_ = line;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

void Console::EndProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The newline keeps the last progress text on screen and moves later output below it.
  if (tty_ && progress_shown_) std::fprintf(stderr, "\n");
  progress_shown_ = false;
  progress_.clear();
  std::fflush(stderr);
}

}  // namespace demo
