// Makes the stand-in Media SDK runtime findable by the dispatcher in this
// process: loaded once by absolute path from bin/standins/, its SONAME then
// answers the dispatcher's load by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/Platform.h"

namespace testing_mfx {

inline bool LoadMfxStandin() {
  static void* module = dlopen(
      (platform::HostExecutableDir() + "/standins/libmfx-gen.so.1.2").c_str(), RTLD_NOW | RTLD_GLOBAL);
  return module != nullptr;
}

}  // namespace testing_mfx
