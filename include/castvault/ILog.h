// EncodeCommon::ILog: the one logging interface of the library.
//
// Levels in use: 3 for progress and diagnostics, 4 for errors. Log() formats a
// printf-style message, delivers it and returns the formatted text. It may be
// called from any thread at the same time.
#pragma once

#include <string>

#include "castvault/Export.h"

namespace EncodeCommon {

class CASTVAULT_API ILog {
 public:
  virtual ~ILog() = default;
  virtual std::string Log(int level, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
};

// The C form of a log sink that the workers store: (level, formatted text,
// user). RecordManager::MaskLog is the one every worker gets.
using LogFunction = void (*)(int level, const char* text, void* user);

}  // namespace EncodeCommon
