// castvault-hello: the smallest host. Loads the library by name, creates a
// RecordManager, receives its log lines and destroys it.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "castvault/RecordManager.h"

// Exits 0 only when at least one log line came back through m_logCallback, so a library that loads
// but never calls the callback counts as a failure.
int main(int argc, char** argv) {
  const char* library = argc > 1 ? argv[1] : "libcastvault.so";
  // RTLD_NOW resolves every symbol at load time, so a library with an unresolved dependency fails
  // here instead of at its first call.
  void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "castvault-hello: cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  using Factory = RecordManager* (*)();
  auto create = reinterpret_cast<Factory>(dlsym(module, "CreateRecordManager"));
  if (!create) {
    std::fprintf(stderr, "castvault-hello: CreateRecordManager not found\n");
    dlclose(module);
    return 1;
  }
  RecordManager* manager = create();
  if (!manager) {
    std::fprintf(stderr, "castvault-hello: CreateRecordManager failed\n");
    dlclose(module);
    return 1;
  }
  int lines = 0;
  // The lambda holds lines by reference; it is assigned before Log is called, and the count is
  // read only after the manager is destroyed.
  manager->m_logCallback = [&lines](int level, std::string text) {
    ++lines;
    std::printf("[log %d] %s\n", level, text.c_str());
  };
  manager->Log(3, "castvault-hello: manager %p created", static_cast<void*>(manager));
  manager->Destroy();
  delete manager;
  std::printf("castvault-hello: %d log lines received, manager destroyed\n", lines);
  // Unloading comes after delete, so the library's code stays loaded while the manager is torn
  // down.
  dlclose(module);
  return lines > 0 ? 0 : 1;
}
