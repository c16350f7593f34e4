/*
 * Implements the file layer on POSIX descriptors: OsFileSystem::Open wraps a descriptor in an
 * OsFile that owns and closes it, and whose methods retry interrupted calls and loop over partial
 * transfers. Files() returns the file system set through InstallFileSystem, or a single
 * function-local OsFileSystem when none is set. SyncParentDirectory finds the folder with
 * ParentDirectory and syncs it through Files(), so an installed file system sees that call too.
 */
#include "platform/FileLayer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

class OsFile : public File {
 public:
  OsFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  ~OsFile() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  bool WriteAt(const void* data, size_t size, uint64_t offset) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      // pwrite may write fewer bytes than asked; the loop resumes at offset + done until all are
      // written.
      const ssize_t n = ::pwrite(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write makes no progress and sets no errno, so EIO is set for the caller's
      // message.
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool WriteAt(const struct iovec* pieces, int count, uint64_t offset) override {
    // A copy, so pieces can be advanced after a partial write without touching the caller's array;
    // a non-positive count writes nothing and returns true.
    std::vector<iovec> rest(pieces, pieces + (count > 0 ? count : 0));
    size_t first = 0;
    while (first < rest.size()) {
      // pwritev takes at most IOV_MAX pieces per call, so longer lists go in batches.
      const int batch = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
      const ssize_t n = ::pwritev(m_fd, &rest[first], batch, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      offset += static_cast<uint64_t>(n);
      size_t left = static_cast<size_t>(n);
      // Drops the pieces this write covered: pieces of 4 and 6 bytes with n = 7 drop the first and
      // leave the last 3 bytes of the second.
      while (first < rest.size() && left >= rest[first].iov_len) {
        left -= rest[first].iov_len;
        ++first;
      }
      if (left > 0) {
        rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + left;
        rest[first].iov_len -= left;
      }
    }
    return true;
  }

  bool ReadAt(void* data, size_t size, uint64_t offset) override {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file: errno 0 lets callers tell a short file from an I/O error.
        if (n == 0) errno = 0;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int64_t Size() override {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  bool Sync() override {
    // Retried after EINTR; any other error returns false with errno set.
    while (::fdatasync(m_fd) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  bool Truncate(uint64_t size) override { return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0; }

  LockResult TryLock() override {
    // LOCK_NB makes flock fail at once with EWOULDBLOCK while another open file holds the lock;
    // other errors give kFailed.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kFailed;
  }

  const std::string& path() const override { return m_path; }

 private:
  int m_fd;
  const std::string m_path;
};

OsFileSystem& TheOsFileSystem() {
  static OsFileSystem files;
  return files;
}

// Null means none is installed; acquire and release ordering makes an installed object's setup
// visible to threads calling Files().
std::atomic<FileSystem*> g_installed{nullptr};

}  // namespace

std::unique_ptr<File> OsFileSystem::Open(const std::string& path, OpenMode mode) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kReadOnly:
      flags |= O_RDONLY;
      break;
  }
  int fd;
  do {
    // Mode 0666, narrowed by the umask, applies only when O_CREAT creates the file.
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return std::make_unique<OsFile>(fd, path);
}

bool OsFileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool OsFileSystem::Remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool OsFileSystem::SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  // Keeps fsync's errno across close, so callers can report why the sync failed.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return synced;
}

FileSystem& Files() {
  FileSystem* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : TheOsFileSystem();
}

FileSystem* InstallFileSystem(FileSystem* files) {
  FileSystem* previous = g_installed.exchange(files, std::memory_order_acq_rel);
  // Returns the OS file system rather than null, so the value can be passed back to restore the
  // earlier state.
  return previous ? previous : &TheOsFileSystem();
}

std::string ParentDirectory(const std::string& path) {
  // "a/b.bin" gives "a", "/b.bin" gives "/", "b.bin" gives ".".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncParentDirectory(const std::string& path, std::string* error) {
  const std::string directory = ParentDirectory(path);
  if (Files().SyncDirectory(directory)) return true;
  if (error) *error = "cannot sync the folder of " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace platform
