/*
 * Formats printf-style text into a stack buffer and hands it, with the caller's user pointer, to a
 * log callback; LogLine gathers its variable arguments for LogLineV.
 */
#include "media/LogLine.h"

#include <cstdio>

namespace castvault {

std::string FormatLogLineV(const char* format, va_list args) {
  if (!format) return std::string();
  char text[kLogLineBytes];
  // A negative result means formatting failed; longer text is cut, not refused.
  if (std::vsnprintf(text, sizeof(text), format, args) < 0) return std::string();
  return std::string(text);
}

std::string LogLineV(EncodeCommon::LogFunction log, void* user, int level, const char* format,
                     va_list args) {
  if (!log) return std::string();
  std::string text = FormatLogLineV(format, args);
  log(level, text.c_str(), user);
  return text;
}

std::string LogLine(EncodeCommon::LogFunction log, void* user, int level, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  std::string text = LogLineV(log, user, level, format, args);
  va_end(args);
  return text;
}

}  // namespace castvault
