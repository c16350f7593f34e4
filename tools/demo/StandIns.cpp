#include "StandIns.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace demo {
namespace {

std::string ExecutableDir() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  path[length] = '\0';
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : dir.substr(0, slash);
}

}  // namespace

std::string PrepareStandIns(const GpuMachine& machine) {
  if (std::strncmp(machine.name, "nvidia", 6) != 0) return "";
  if (std::strcmp(machine.name, "nvidia-old-driver") == 0) {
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
