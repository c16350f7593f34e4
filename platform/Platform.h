// Linux stand-ins for the Windows services the library was designed around.
// Nothing else in the library calls the operating system directly.
// Every function here is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Monotonic clock (CLOCK_MONOTONIC). now_ms() and timeGetTime() share one
// base, so values of the two compare directly; timeGetTime() is truncated to
// 32 bits like the multimedia timer.
int64_t now_ns();
int64_t now_ms();
uint32_t timeGetTime();
// Milliseconds since 1970-01-01 (CLOCK_REALTIME).
int64_t WallClockMs();
void SleepMs(int64_t ms);

// A critical section is re-entrant.
using CriticalSection = std::recursive_mutex;

// A manual-reset or auto-reset event with bounded waits.
class Event {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false);
  void Set();
  void Reset();
  // True when the event was set within timeout_ms (negative: wait forever).
  bool Wait(int64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool manual_reset_;
  bool set_;
};

// Raises the calling thread's priority where the OS allows; silently does
// nothing otherwise.
void RaiseCurrentThreadPriority();
// Lowers the calling thread's priority one step below normal (Windows'
// below-normal; here a nice value 5 above the thread's own): work that may
// wait, such as writing a clip, then never takes a core from the threads
// that may not. Only that thread changes.
void LowerCurrentThreadPriority();

// Modules: "Name.dll" is loaded as "libName.so" through the dynamic loader
// (LD_LIBRARY_PATH, the RUNPATH $ORIGIN of the library, then the system),
// then from the folder of the module holding this code and the executable's
// folder (the loader misses $ORIGIN when a sanitizer intercepts dlopen).
std::string ModuleFileName(const std::string& dll_name);
void* LoadModule(const std::string& dll_name);
void* GetProcAddress(void* module, const char* name);
void FreeModule(void* module);
// The loader's last error text, for log lines.
std::string LastModuleError();

// Files.
bool FileExists(const std::string& path);
// Reads a whole regular file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* contents);
// Directory of the host executable (readlink /proc/self/exe), no trailing
// slash. "Name.exe" in that directory becomes "Name" here.
std::string HostExecutableDir();
std::string HostExecutableFile(const std::string& exe_name);

// Disk space of the volume holding `path` (statvfs on the nearest existing
// directory of its absolute form). total = blocks * fragment size, free =
// blocks available to unprivileged users * fragment size.
bool GetDiskFreeSpace(const std::string& path, int64_t* total_bytes, int64_t* free_bytes);

// UTF-8 <-> wide (UTF-32 here). Invalid input becomes U+FFFD; nothing throws.
std::string WideToUtf8(const std::wstring& wide);
std::wstring Utf8ToWide(const std::string& utf8);
// Strict form: false (and `wide` partly filled) on any invalid sequence.
bool DecodeUtf8Strict(std::string_view utf8, std::wstring* wide);

// Operating system major version as RtlGetVersion reports it: 10 here.
int OsMajorVersion();

}  // namespace platform
