/*
 * Loads, once per process, each lib*.so file from the standins folder beside the running
 * executable, in sorted order and with RTLD_NOW | RTLD_GLOBAL, and caches the names of those that
 * loaded.
 */
#include "Standins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  // readlink does not terminate the buffer, so n bounds the copy; on failure "." is returned and
  // the folder is looked for under the working directory.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> LoadStandinRuntimes() {
  // The static local runs the lambda only on the first call; later calls return the same cached
  // list.
  static std::vector<std::string> loaded = [] {
    std::vector<std::string> names;
    const std::string dir = ExecutableDir() + "/standins";
    if (DIR* folder = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) {
          names.push_back(name);
        }
      }
      closedir(folder);
    }
    // Sorting makes the load order independent of readdir's order; a library that fails to load is
    // left out of the returned names.
    std::sort(names.begin(), names.end());
    std::vector<std::string> done;
    for (const std::string& name : names) {
      if (dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL)) done.push_back(name);
    }
    return done;
  }();
  return loaded;
}
