// The file layer: every write the library (and castvault-verify --finish)
// makes to a file it reports goes through here, and nothing else calls the
// operating system's file functions (open, pwrite, pwritev, fdatasync,
// fsync, ftruncate, rename, unlink, flock). A port to another OS changes this
// module only.
//
// Files() is the process-wide FileSystem: the operating system's, unless a
// test installed another through InstallFileSystem (the one seam: a test
// layer that records writes and syncs and simulates what a power cut leaves).
//
// Errors: a call that fails returns false (or null, or -1) with errno set,
// so that the caller can say why (std::strerror(errno)).
//
// Threads: a File is used by one thread at a time (the one that opened it,
// or one it is handed to); distinct Files and the FileSystem's calls may run
// on any threads at once. InstallFileSystem is called while no file is open
// (a test's set-up and tear-down).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class File {
 public:
  virtual ~File() = default;  // closes the file (and lets go of its lock)

  // Writes all of `size` bytes at `offset`; false with errno set (a short
  // write that cannot go on: ENOSPC, EIO, ...).
  virtual bool WriteAt(const void* data, size_t size, uint64_t offset) = 0;
  // Writes the `count` pieces one after the other from `offset` on, all of
  // them (a gathered write).
  virtual bool WriteAt(const struct iovec* pieces, int count, uint64_t offset) = 0;
  // Reads exactly `size` bytes at `offset`; false at the end of the file
  // (errno 0) or on an error.
  virtual bool ReadAt(void* data, size_t size, uint64_t offset) = 0;
  // The file's size in bytes; -1 on an error.
  virtual int64_t Size() = 0;
  // Hands what was written to the disk and waits for it (the data and the
  // size; fdatasync).
  virtual bool Sync() = 0;
  // Cuts or grows the file to `size` bytes (not synced).
  virtual bool Truncate(uint64_t size) = 0;

  enum class LockResult { kLocked, kBusy, kFailed };
  // Takes the file's exclusive advisory lock without waiting: kBusy when
  // another open file (of this or another process) holds it. Held until the
  // File is destroyed.
  virtual LockResult TryLock() = 0;

  // The path the file was opened by.
  virtual const std::string& path() const = 0;
};

enum class OpenMode {
  kCreate,     // read-write; created when missing, cut to 0 bytes when there
  kReadWrite,  // read-write; must exist
  kReadOnly,   // read; must exist
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Null with errno set when the file cannot be opened.
  virtual std::unique_ptr<File> Open(const std::string& path, OpenMode mode) = 0;
  // Renames `from` to `to`, replacing what `to` names (not durable until
  // the folder is synced).
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Removes the file `path` (not durable until the folder is synced).
  virtual bool Remove(const std::string& path) = 0;
  // Makes the names in `directory` durable: what was created, renamed or
  // removed in it.
  virtual bool SyncDirectory(const std::string& directory) = 0;
};

// The operating system's files.
class OsFileSystem : public FileSystem {
 public:
  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool Remove(const std::string& path) override;
  bool SyncDirectory(const std::string& directory) override;
};

// The process-wide file system (any thread).
FileSystem& Files();
// Test seam: makes `files` the process-wide file system (null: the
// operating system's again) and returns the one it replaces. The caller
// keeps `files` alive until it is replaced.
FileSystem* InstallFileSystem(FileSystem* files);

// The folder that holds `path` ("." for a bare name).
std::string ParentDirectory(const std::string& path);
// Syncs the folder that holds `path`, so that a name made in it is durable.
// False with *error set ("cannot sync the folder of PATH: reason").
bool SyncParentDirectory(const std::string& path, std::string* error);

}  // namespace platform
