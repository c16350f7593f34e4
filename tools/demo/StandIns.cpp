/*
 * Loads shared libraries from the standins directory beside the executable with RTLD_GLOBAL, so
 * code loaded later can bind to their symbols. LoadStandInRuntimes loads every library there once;
 * PrepareStandIns loads the NVENC and CUDA runtimes for machines whose name starts with nvidia and
 * returns a line saying what loaded.
 */
#include "StandIns.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

namespace demo {
namespace {

std::string ExecutableDir() { return platform::HostExecutableDir(); }

}  // namespace

std::vector<std::string> LoadStandInRuntimes() {
  // A function-local static: the directory is scanned and loaded on the first call only, and later
  // calls return the same names.
  static const std::vector<std::string> loaded = [] {
    std::vector<std::string> names;
    const std::string dir = ExecutableDir() + "/standins";
    if (DIR* folder = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // Names starting with lib and holding .so anywhere, so libx.so.1 counts too.
        if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) {
          names.push_back(name);
        }
      }
      closedir(folder);
    }
    // Sorted so the load order does not depend on the order readdir gives.
    std::sort(names.begin(), names.end());
    std::vector<std::string> done;
    for (const std::string& name : names) {
      if (dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL)) done.push_back(name);
    }
    return done;
  }();
  return loaded;
}

std::string PrepareStandIns(const GpuMachine& machine) {
  if (std::strncmp(machine.name, "nvidia", 6) != 0) return "";
  if (std::strcmp(machine.name, "nvidia-old-driver") == 0) {
    // overwrite 0 keeps a value the environment already sets; the line built below reports
    // whichever is in force.
    setenv("CASTVAULT_NVENC_MAX_VERSION", "0x9F", /*overwrite=*/0);
  }
  const std::string path = ExecutableDir() + "/standins/libnvEncodeAPI.so";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return "NVENC: no stand-in runtime beside the demo (" + path + "): NVENC cannot load";
  }
  if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* error = dlerror();
    return std::string("NVENC: the stand-in runtime does not load: ") + (error ? error : "?");
  }
  const char* version = std::getenv("CASTVAULT_NVENC_MAX_VERSION");
  std::string line = "NVENC: stand-in runtime " + path +
                     (version ? std::string(" (reports version ") + version + ")" : std::string());
  // The CUDA driver of the NVIDIA encoder for memory pictures, with its
  // kernel file beside the demo.
  const std::string cuda = ExecutableDir() + "/standins/libnvcuda.so";
  if (stat(cuda.c_str(), &st) != 0 || !dlopen(cuda.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    line += "; CUDA: no stand-in driver (" + cuda + "): the CUDA encoder cannot load";
  } else {
    line += "; CUDA: stand-in driver " + cuda;
  }
  return line;
}

}  // namespace demo
