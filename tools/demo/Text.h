// Small text helpers of the demo host: UTF-8 and wide strings (the library's
// paths are std::wstring, which holds UTF-32 code points here), number
// parsing for the command line, and formatting.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"

namespace demo {

// UTF-8 and wide strings as the platform converts them (U+FFFD for what
// cannot be converted).
using platform::Utf8ToWide;
using platform::WideToUtf8;

// Whole-string parses; false on anything but a number in range.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value);
bool ParseDouble(const std::string& text, double min, double max, double* value);
// A bit rate: digits with an optional k or M suffix ("4M", "2500k", "128000").
bool ParseBitrate(const std::string& text, int64_t* bits_per_second);

// "mm:ss.mmm" of a non-negative millisecond count.
std::string FormatClock(int64_t ms);
// The text without the line breaks at its end.
std::string StripNewlines(std::string text);
// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace demo
