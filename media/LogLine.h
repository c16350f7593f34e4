// Formatting the library's log lines: printf-style text into a buffer of the
// call's own (so concurrent lines never mix), cut at 1023 characters.
#pragma once

#include <cstdarg>
#include <string>

#include "castvault/ILog.h"

namespace castvault {

// The longest line, terminating zero included; longer text is cut.
constexpr size_t kLogLineBytes = 1024;

// The formatted text; "" when the format cannot be applied.
std::string FormatLogLineV(const char* format, va_list args);

// Formats the line and hands it to `log(level, text, user)`; nothing is
// formatted without a function. Returns the text.
std::string LogLineV(EncodeCommon::LogFunction log, void* user, int level, const char* format,
                     va_list args);
std::string LogLine(EncodeCommon::LogFunction log, void* user, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace castvault
