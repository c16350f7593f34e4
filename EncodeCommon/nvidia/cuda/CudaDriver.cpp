/*
 * Opens the CUDA driver module at run time, calls cuInit(0), reads the driver version and resolves
 * into CudaDriver's public function pointers each entry point that version offers. Entry points
 * newer than the version stay null. A missing required one logs a line through the SetLog function
 * and makes Load answer kLoadFailed. The module stays open until the destructor frees it.
 */
#include "EncodeCommon/nvidia/cuda/CudaDriver.h"

#include <type_traits>

#include "media/LogLine.h"
#include "platform/Platform.h"

namespace EncodeCommon {

CudaDriver::~CudaDriver() {
  if (m_hModule) platform::FreeModule(m_hModule);
}

CUresult CudaDriver::Load(const std::string& dll_name) {
  // A second call neither reloads nor re-resolves: it answers cuInit(0) when cuInit was resolved,
  // else kLoadFailed.
  if (m_hModule) return cuInit ? cuInit(0) : kLoadFailed;
  m_hModule = platform::LoadModule(dll_name);
  if (!m_hModule) {
    castvault::LogLine(m_logFunction, m_logUser, 1, "LoadLibrary \"%s\" failed!", dll_name.c_str());
    return kLoadFailed;
  }
  bool missing = false;
  // Resolves one entry point when the driver's version offers it; a missing
  // required one is reported once and fails the load.
  auto resolve = [&](auto& function, const char* name, int since_version, bool required) {
    using Function = std::remove_reference_t<decltype(function)>;
    // Each pointer is cleared first, so once a required one is missing, every later pointer stays
    // null; a version below since_version also leaves it null without failing.
    function = nullptr;
    if (missing || m_nDriverVersion < since_version) return;
    function = reinterpret_cast<Function>(platform::GetProcAddress(m_hModule, name));
    if (!function && required) {
      castvault::LogLine(m_logFunction, m_logUser, 1, "Failed to find required function \"%s\" in %s", name,
                        dll_name.c_str());
      missing = true;
    }
  };

  // Zero lets the version-0 entries resolve before the real version is known.
  m_nDriverVersion = 0;
  resolve(cuInit, "cuInit", 0, true);
  if (missing) return kLoadFailed;
  // cuInit's own error is returned unchanged, and nothing after it is resolved.
  const CUresult init = cuInit(0);
  if (init != CUDA_SUCCESS) return init;
  resolve(cuDriverGetVersion, "cuDriverGetVersion", 0, false);
  int version = 0;
  // A driver reporting 12020 passes every since_version threshold; the fallback 1000 leaves the
  // 2010, 3020, 4000 and 6000 entries null.
  m_nDriverVersion = (cuDriverGetVersion && cuDriverGetVersion(&version) == CUDA_SUCCESS)
                         ? version
                         : 1000;

  resolve(cuDeviceGetCount, "cuDeviceGetCount", 0, true);
  resolve(cuDeviceGet, "cuDeviceGet", 0, true);
  resolve(cuDeviceGetName, "cuDeviceGetName", 0, false);
  resolve(cuDeviceGetAttribute, "cuDeviceGetAttribute", 0, false);
  resolve(cuDeviceComputeCapability, "cuDeviceComputeCapability", 0, true);
  resolve(cuModuleLoadData, "cuModuleLoadData", 0, false);
  resolve(cuModuleUnload, "cuModuleUnload", 0, true);
  resolve(cuModuleGetFunction, "cuModuleGetFunction", 0, true);
  resolve(cuStreamQuery, "cuStreamQuery", 0, true);
  resolve(cuStreamSynchronize, "cuStreamSynchronize", 0, false);
  resolve(cuModuleLoadDataEx, "cuModuleLoadDataEx", 2010, true);
  // The _v2 forms (64-bit sizes and device pointers) arrive with 3020.
  resolve(cuCtxCreate, "cuCtxCreate_v2", 3020, true);
  resolve(cuMemAlloc, "cuMemAlloc_v2", 3020, true);
  resolve(cuMemAllocPitch, "cuMemAllocPitch_v2", 3020, true);
  resolve(cuMemFree, "cuMemFree_v2", 3020, true);
  resolve(cuMemAllocHost, "cuMemAllocHost_v2", 3020, true);
  resolve(cuMemcpy2D, "cuMemcpy2D_v2", 3020, true);
  resolve(cuMemcpyHtoD, "cuMemcpyHtoD_v2", 3020, true);
  resolve(cuMemcpyDtoH, "cuMemcpyDtoH_v2", 3020, false);
  resolve(cuMemFreeHost, "cuMemFreeHost", 0, true);
  resolve(cuLaunchKernel, "cuLaunchKernel", 4000, true);
  resolve(cuCtxDestroy, "cuCtxDestroy_v2", 4000, true);
  resolve(cuCtxPushCurrent, "cuCtxPushCurrent_v2", 4000, true);
  resolve(cuCtxPopCurrent, "cuCtxPopCurrent_v2", 4000, true);
  resolve(cuCtxGetDevice, "cuCtxGetDevice", 0, false);
  resolve(cuGetErrorName, "cuGetErrorName", 6000, false);
  if (missing) return kLoadFailed;
  // A driver older than the one bringing the encoder's entry points leaves
  // them unresolved without naming one.
  if (!cuCtxCreate || !cuLaunchKernel || !cuModuleLoadDataEx) {
    // Names the null entry with the lowest since_version: with version 3000, cuModuleLoadDataEx
    // (2010) resolves, so the line names cuCtxCreate_v2.
    castvault::LogLine(m_logFunction, m_logUser, 1, "Failed to find required function \"%s\" in %s",
                !cuModuleLoadDataEx ? "cuModuleLoadDataEx"
                : !cuCtxCreate      ? "cuCtxCreate_v2"
                                    : "cuLaunchKernel",
                dll_name.c_str());
    return kLoadFailed;
  }
  return CUDA_SUCCESS;
}

}  // namespace EncodeCommon
