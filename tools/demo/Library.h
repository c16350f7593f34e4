// The recording library, loaded with dlopen as a host loads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

class RecordManager;

namespace demo {

class Library {
 public:
  // Tries the candidates in order; null with *error listing every attempt
  // when none loads or the factory is missing.
  static std::unique_ptr<Library> Open(const std::vector<std::string>& candidates,
                                       std::string* error);
  // dlclose, unless KeepLoaded() was called.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& path() const { return path_; }
  // CreateRecordManager(); null on failure.
  RecordManager* CreateRecordManager() const;
  // Sets the level of FFmpeg's log in this process (av_log_set_level of the
  // libavutil the library brought in), as a host that keeps its console
  // clean does. False when the library's FFmpeg cannot be found.
  bool SetFfmpegLogLevel(int level) const;
  // For a shutdown that may have left library threads running: unloading the
  // code under them would crash the process.
  void KeepLoaded() { keep_loaded_ = true; }

 private:
  using Factory = RecordManager* (*)();
  Library(void* handle, std::string path, Factory factory)
      : handle_(handle), path_(std::move(path)), factory_(factory) {}

  void* handle_;
  std::string path_;
  Factory factory_;
  bool keep_loaded_ = false;
};

}  // namespace demo
