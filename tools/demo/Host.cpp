/*
 * Translates the library's error codes to text and installs the four RecordManager callbacks. Each
 * callback captures the Host pointer, so the host must stay valid while the library can still call
 * them. Each callback updates the host's trackers before printing an event line.
 */
#include "Host.h"

namespace demo {

std::string ErrorMeaning(int code) {
  switch (code) {
    case kErrorDiskSpace:
      return "not enough free disk space";
    case kErrorWriteFile:
      return "the file could not be opened or written";
    // The code FileTracker records for a refused start.
    case -1:
      return "the start was refused";
    default:
      return "unknown error";
  }
}

void AssignCallbacks(Host* host, RecordManager* manager) {
  manager->m_logCallback = [host](int level, std::string text) {
    ++host->log_lines;
    // Level 4 and above is counted as an error and printed even without verbose. Every line also
    // goes to the encoder chain.
    if (level >= 4) ++host->log_errors;
    host->encoders.OnLog(text);
    if (host->verbose) {
      // Verbatim: the library's text as it came, its level in front.
      host->Event(Format("[log %d] ", level) + text);
    } else if (level >= 4) {
      // Newlines are stripped so the text stays one event line.
      host->Event(Format("[log %d] %s", level, StripNewlines(text).c_str()));
    }
  };
  manager->m_fileDoneCallback = [host](const std::wstring& path) {
    const std::string utf8 = WideToUtf8(path);
    host->files.OnDone(utf8, host->Seconds());
    host->Event("file done: " + utf8);
  };
  manager->m_errorCallback = [host](const std::wstring& path, int code) {
    const std::string utf8 = WideToUtf8(path);
    // Recorded before printing, so a waiter may wake before the message appears.
    host->files.OnError(utf8, code, host->Seconds());
    std::string text = Format("write error %d (%s): %s", code, ErrorMeaning(code).c_str(),
                              utf8.c_str());
    if (code == kErrorDiskSpace) {
      text += "; the library wants more free space (see --min-free-gb)";
    }
    host->Event(text);
  };
  manager->m_encoderStatusCallback = [host](std::string vendor, bool ok, bool outdated) {
    const std::string text = Format("encoder status: %s %s%s", vendor.c_str(),
                                    ok ? "started" : "failed",
                                    outdated ? " (driver outdated)" : "");
    {
      // Stored under status_mutex because the callback runs on a library thread; the latest report
      // replaces the earlier one.
      std::lock_guard<std::mutex> lock(host->status_mutex);
      host->encoder_status = text;
    }
    host->Event(text);
  };
}

}  // namespace demo
