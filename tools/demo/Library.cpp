/*
 * Loads the recording library by trying each candidate path with dlopen until one both loads and
 * exports CreateRecordManager. The winning handle, path and factory pointer go into a Library that
 * makes managers on demand. The same handle is used to look up av_log_set_level. Each failed
 * candidate adds one line to the error text.
 */
#include "Library.h"

#include <dlfcn.h>

#include "castvault/RecordManager.h"

namespace demo {

std::unique_ptr<Library> Library::Open(const std::vector<std::string>& candidates,
                                       std::string* error) {
  error->clear();
  for (const std::string& candidate : candidates) {
    // RTLD_NOW resolves every symbol at load time, so a candidate with unresolvable dependencies
    // fails here and the next candidate is tried.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* reason = dlerror();
      *error += "\n  " + candidate + ": " + (reason ? reason : "cannot be loaded");
      continue;
    }
    void* symbol = dlsym(handle, "CreateRecordManager");
    if (!symbol) {
      *error += "\n  " + candidate + ": no CreateRecordManager";
      dlclose(handle);
      continue;
    }
    // dlsym hands out an object pointer; POSIX guarantees it converts to a
    // function pointer.
    Factory factory = nullptr;
    static_assert(sizeof(factory) == sizeof(symbol), "function and object pointers differ");
    __builtin_memcpy(&factory, &symbol, sizeof(factory));
    return std::unique_ptr<Library>(new Library(handle, candidate, factory));
  }
  // Reached when every candidate failed; with an empty list *error stays empty.
  return nullptr;
}

Library::~Library() {
  if (handle_ && !keep_loaded_) dlclose(handle_);
}

RecordManager* Library::CreateRecordManager() const { return factory_ ? factory_() : nullptr; }

bool Library::SetFfmpegLogLevel(int level) const {
  // Searched in the library and the libraries it loaded.
  void* symbol = handle_ ? dlsym(handle_, "av_log_set_level") : nullptr;
  if (!symbol) return false;
  void (*set_level)(int) = nullptr;
  static_assert(sizeof(set_level) == sizeof(symbol), "function and object pointers differ");
  __builtin_memcpy(&set_level, &symbol, sizeof(set_level));
  set_level(level);
  return true;
}

}  // namespace demo
