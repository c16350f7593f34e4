// Finishing a crash-safe recording: the fragmented MP4 that was written while
// the recording ran becomes the faststart MP4 a finished recording has (index
// at the front, one moov, no fragments).
//
// FinishFragmentedFile copies every packet of `path` unchanged (bytes, pts,
// dts, duration, flags) into a new file beside it, "<path>.finishing", written
// with the muxer `format` and "movflags" = "faststart", syncs that file to the
// disk, renames it over `path` and syncs the directory. On any failure the new
// file is removed and `path` is left as it was (the fragmented file, which
// plays); false is returned and `error` says what failed.
//
// Called on the thread that wrote the file (the muxing thread); no state.
#pragma once

#include <string>

extern "C" {
struct AVOutputFormat;
}

namespace castvault {

// The name of the file a finish writes before it replaces `path`.
std::string FinishingPath(const std::string& path);

bool FinishFragmentedFile(const std::string& path, const AVOutputFormat* format, std::string* error);

// Small file-system helpers of the crash-safe writer (POSIX).
// An owned file descriptor; closed by the destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset();

 private:
  int m_fd = -1;
};

// Syncs the file's data (and its size) to the disk; false with errno's text.
bool SyncFile(const std::string& path, std::string* error);
// Syncs the directory that holds `path`, so that a rename in it is durable.
bool SyncParentDirectory(const std::string& path, std::string* error);

}  // namespace castvault
