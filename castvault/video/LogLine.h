// Formatting a log line for a worker that logs through a C log function.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "castvault/ILog.h"

namespace castvault {

// Formats into a buffer of the call's own (cut at 1023 characters) and hands
// the text to `log(level, text, user)`; nothing without a function.
inline void LogLineV(EncodeCommon::LogFunction log, void* user, int level, const char* format,
                     va_list args) {
  if (!log) return;
  char text[1024];
  if (std::vsnprintf(text, sizeof(text), format, args) < 0) return;
  log(level, text, user);
}

}  // namespace castvault
