/*
 * Parses command-line numbers strictly, formats millisecond clocks and printf-style strings into
 * std::string, and trims trailing line breaks; ParseBitrate builds on ParseDouble, and FormatClock
 * on Format.
 */
#include "Text.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace demo {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  if (text.empty()) return false;
  // errno is cleared first because strtoll only sets it on overflow. The checks then reject text
  // with no digits, trailing characters such as "12x", and values out of range, leaving *value
  // untouched on any failure.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  if (parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseDouble(const std::string& text, double min, double max, double* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // isfinite rejects "inf" and "nan", which strtod accepts as numbers.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
  if (parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseBitrate(const std::string& text, int64_t* bits_per_second) {
  if (text.empty()) return false;
  std::string digits = text;
  double scale = 1;
  // Only one trailing k or M is taken as a suffix: "2.5M" is 2.5 times 1e6, which is 2500000.
  // Results below 1 or above 2e9 after rounding are refused, so "0.4" fails.
  const char last = digits.back();
  if (last == 'k' || last == 'K') {
    scale = 1e3;
    digits.pop_back();
  } else if (last == 'm' || last == 'M') {
    scale = 1e6;
    digits.pop_back();
  }
  double number = 0;
  if (!ParseDouble(digits, 0, 1e12, &number)) return false;
  const double bps = std::round(number * scale);
  if (bps < 1 || bps > 2e9) return false;
  *bits_per_second = static_cast<int64_t>(bps);
  return true;
}

std::string FormatClock(int64_t ms) {
  if (ms < 0) ms = 0;
  // Minutes do not wrap at an hour: 3725042 ms prints "62:05.042".
  const int64_t minutes = ms / 60000;
  const int64_t seconds = (ms / 1000) % 60;
  const int64_t millis = ms % 1000;
  return Format("%02lld:%02lld.%03lld", static_cast<long long>(minutes),
                static_cast<long long>(seconds), static_cast<long long>(millis));
}

std::string StripNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first vsnprintf only measures, on a copy because a va_list is consumed. The string gets
  // one extra byte for the terminator the second call writes, then is cut back to n; an error or
  // an empty result gives "".
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

}  // namespace demo
