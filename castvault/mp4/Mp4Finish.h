// Finishing a crash-safe recording: the fragmented MP4 that was written while
// the recording ran becomes the faststart MP4 a finished recording has (index
// at the front, one moov, no fragments).
//
// FinishFragmentedFile copies every packet of `path` unchanged (bytes, pts,
// dts, duration, flags) into a new file beside it, "<path>.finishing", written
// with the muxer `format`, syncs that file to the disk, renames it over `path`
// and syncs the directory. On any failure the new file is removed and `path`
// is left as it was (the fragmented file, which plays); false is returned and
// `error` says what failed.
//
// The samples are written once: a dry run of the muxer into a byte stream
// that keeps nothing measures the index (moov) the packets give; the finished
// file is then written with that many bytes reserved at the front
// ("moov_size"), the index going into its place at the end. The reservation
// is the index plus 8 bytes, so the file has an 8-byte `free` box right after
// the index (the muxer closes every reservation with one). While the samples
// are written the kernel is asked to start writing them out every few
// megabytes, so the closing fsync has little left to wait for. Should the
// index come out larger than measured, the file is written again the two-pass
// way (the muxer's "faststart": samples first, then the whole file moved
// behind the index).
//
// Called on the thread that wrote the file (the muxing thread); no state.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
struct AVOutputFormat;
}

namespace castvault {

// The name of the file a finish writes before it replaces `path`.
std::string FinishingPath(const std::string& path);

// What a finish did (for the log, the benchmark and the tests).
struct FinishStats {
  int64_t index_bytes = 0;  // the index as measured by the dry run
  bool two_pass = false;    // the reservation was too small: written the two-pass way
};

struct FinishOptions {
  // Bytes reserved for the index; 0: the measured index + 8. Tests set a
  // smaller value to take the two-pass way.
  int64_t index_reserve = 0;
  // False: straight to the two-pass way (for the benchmark's comparison).
  bool single_pass = true;
};

bool FinishFragmentedFile(const std::string& path, const AVOutputFormat* format, std::string* error,
                          FinishStats* stats = nullptr, const FinishOptions& options = {});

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
