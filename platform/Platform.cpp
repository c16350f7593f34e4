#include "platform/Platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ms() { return now_ns() / 1000000; }

uint32_t timeGetTime() { return static_cast<uint32_t>(now_ms()); }

int64_t WallClockMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), set_(initially_set) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  if (manual_reset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::Wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeout_ms < 0) {
    cv_.wait(lock, [this] { return set_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; })) {
    return false;
  }
  if (!manual_reset_) set_ = false;
  return true;
}

void RaiseCurrentThreadPriority() {
  // Normal threads on Linux share one static priority; a lower nice value
  // needs privileges. Try, and ignore a refusal.
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  if (policy == SCHED_OTHER) {
    errno = 0;
    (void)nice(-5);
  }
}

void LowerCurrentThreadPriority() {
  // On Linux a nice value belongs to the thread (the task) it is set on.
  constexpr int kBelowNormalSteps = 5;
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, tid, std::min(current + kBelowNormalSteps, 19));
}

std::string ModuleFileName(const std::string& dll_name) {
  std::string base = dll_name;
  const std::string suffix = ".dll";
  if (base.size() > suffix.size()) {
    std::string tail = base.substr(base.size() - suffix.size());
    for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (tail == suffix) base.resize(base.size() - suffix.size());
  }
  return "lib" + base + ".so";
}

void* LoadModule(const std::string& dll_name) {
  const std::string file = ModuleFileName(dll_name);
  if (void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  // dlopen takes $ORIGIN from its caller. Under a sanitizer the caller is the
  // sanitizer's dlopen interceptor, so the RUNPATH of this module is not
  // searched: look beside this module, then beside the executable, directly.
  std::string folders[2];
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadModule), &info) && info.dli_fname &&
      info.dli_fname[0] == '/') {
    folders[0] = info.dli_fname;
    folders[0].resize(folders[0].rfind('/'));
  }
  folders[1] = HostExecutableDir();
  for (int i = 0; i < 2; ++i) {
    if (folders[i].empty() || (i == 1 && folders[1] == folders[0])) continue;
    if (void* module = dlopen((folders[i] + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return module;
    }
  }
  return nullptr;
}

void* GetProcAddress(void* module, const char* name) {
  if (!module || !name) return nullptr;
  return dlsym(module, name);
}

void FreeModule(void* module) {
  if (module) dlclose(module);
}

std::string LastModuleError() {
  const char* error = dlerror();
  return error ? error : "";
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
  if (!contents) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  *contents = buffer.str();
  return true;
}

std::string HostExecutableDir() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HostExecutableFile(const std::string& exe_name) {
  // Windows file names ignore case: "Name.EXE" is "Name.exe".
  std::string name = exe_name;
  const std::string suffix = ".exe";
  if (name.size() > suffix.size()) {
    std::string tail = name.substr(name.size() - suffix.size());
    for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (tail == suffix) name.resize(name.size() - suffix.size());
  }
  return HostExecutableDir() + "/" + name;
}

namespace {

// The full path as Windows makes it: absolute, with "." and ".." resolved as
// text, so that "missing/../dir" names "dir" even though "missing" does not
// exist.
std::string AbsolutePath(const std::string& path) {
  std::string absolute = path;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return path;
    absolute = std::string(cwd) + "/" + path;
  }
  return std::filesystem::path(absolute).lexically_normal().string();
}

}  // namespace

bool GetDiskFreeSpace(const std::string& path, int64_t* total_bytes, int64_t* free_bytes) {
  if (path.empty()) return false;
  std::string probe = AbsolutePath(path);
  // Walk up to the nearest directory that exists: a file that is yet to be
  // written, or a folder yet to be made, lives on the volume of its parent.
  while (true) {
    struct stat st;
    if (stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) return false;
    probe = slash == 0 ? "/" : probe.substr(0, slash);
    if (probe == "/") break;
  }
  struct statvfs vfs;
  if (statvfs(probe.c_str(), &vfs) != 0) return false;
  if (total_bytes) *total_bytes = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  if (free_bytes) *free_bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return true;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string WideToUtf8(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) AppendUtf8(&out, static_cast<char32_t>(static_cast<uint32_t>(w)));
  return out;
}

namespace {

// Decodes the sequence at text[i]: its code point and length. False for an
// invalid sequence (bad lead byte, truncated, overlong, surrogate or beyond
// U+10FFFF); `length` is then the bytes to skip: the lead byte and the
// continuation bytes read after it.
bool DecodeUtf8At(std::string_view text, size_t i, char32_t* cp, size_t* length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t extra = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    *cp = lead;
    *length = 1;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1; value = lead & 0x1F; min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2; value = lead & 0x0F; min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3; value = lead & 0x07; min = 0x10000;
  } else {
    *length = 1;
    return false;
  }
  size_t j = 1;
  for (; j <= extra; ++j) {
    if (i + j >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i + j]);
    if ((c & 0xC0) != 0x80) break;
    value = (value << 6) | (c & 0x3F);
  }
  *length = j;
  if (j <= extra) return false;  // truncated
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  return true;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    size_t length = 0;
    if (!DecodeUtf8At(utf8, i, &cp, &length)) cp = kReplacement;
    out.push_back(static_cast<wchar_t>(cp));
    i += length;
  }
  return out;
}

bool DecodeUtf8Strict(std::string_view utf8, std::wstring* wide) {
  wide->clear();
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    size_t length = 0;
    if (!DecodeUtf8At(utf8, i, &cp, &length)) return false;
    wide->push_back(static_cast<wchar_t>(cp));
    i += length;
  }
  return true;
}

int OsMajorVersion() { return 10; }

}  // namespace platform
