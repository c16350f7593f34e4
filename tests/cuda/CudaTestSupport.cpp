/*
 * Prepares the CUDA tests: it loads the driver and encode libraries into the process with global
 * symbol binding, reads the kernel text found beside the running program, and builds on the host
 * the interleaved chroma that the kernel's output is checked against.
 */
#include "cuda/CudaTestSupport.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/Platform.h"

namespace cudatest {

bool PreloadCudaDriver(bool partial) {
  const char* path = partial ? CASTVAULT_CUDA_PARTIAL_STANDIN : CASTVAULT_CUDA_STANDIN;
  // RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here rather
  // than at its first call.
  void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
  return handle != nullptr;  // kept for the life of the process
}

bool PreloadNvenc() {
  void* handle = dlopen(CASTVAULT_NVENC_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) std::fprintf(stderr, "cannot load %s: %s\n", CASTVAULT_NVENC_STANDIN, dlerror());
  return handle != nullptr;
}

std::string ShippedKernel() {
  std::string text;
  if (!platform::ReadWholeFile(platform::HostExecutableDir() + "/preproc32_lowlat.ptx", &text)) {
    return "";
  }
  return text;
}

void Interleave(const std::vector<uint8_t>& u, const std::vector<uint8_t>& v, int src_pitch,
                int columns, int rows, int dst_pitch, std::vector<uint8_t>* destination) {
  for (int y = 0; y < rows; ++y) {
    // For example, with dst_pitch 320, x = 3 and y = 1, U goes to byte 326 and V to byte 327, both
    // read from index src_pitch + 3.
    for (int x = 0; x < columns; ++x) {
      (*destination)[static_cast<size_t>(y) * dst_pitch + 2 * x] = u[static_cast<size_t>(y) * src_pitch + x];
      (*destination)[static_cast<size_t>(y) * dst_pitch + 2 * x + 1] = v[static_cast<size_t>(y) * src_pitch + x];
    }
  }
}

}  // namespace cudatest
