// CudaDriver: the CUDA driver ("nvcuda.dll", libnvcuda.so here) loaded at run
// time, and the entry points this system calls through it.
//
// Load() opens the module by name, resolves and calls cuInit(0), asks the
// driver version (1000 when the driver has no cuDriverGetVersion) and
// resolves the entry points the version offers. Missing entry points that
// the encoder calls fail the load; the others stay null. The module is
// released by the destructor.
//
// Threads: Load() and the destructor on one thread; the resolved functions
// are the driver's own and follow its rules (a context is current per
// thread).
#pragma once

#include <string>

#include "EncodeCommon/nvidia/cuda/CudaDriverApi.h"
#include "castvault/ILog.h"

namespace EncodeCommon {

class CudaDriver {
 public:
  // What Load() answers when the module or a required entry point is missing.
  static constexpr CUresult kLoadFailed = CUDA_ERROR_UNKNOWN;  // 999

  CudaDriver() = default;
  ~CudaDriver();
  CudaDriver(const CudaDriver&) = delete;
  CudaDriver& operator=(const CudaDriver&) = delete;

  // CUDA_SUCCESS, 999 with "LoadLibrary \"%s\" failed!" or
  // "Failed to find required function \"%s\" in %s" given to the log
  // function of SetLog (level 1; dropped without one), or the error of
  // cuInit(0). `dll_name` is the platform's name of
  // the driver; tests name a variant.
  CUresult Load(const std::string& dll_name = "nvcuda.dll");
  // Where Load's lines go; call before Load.
  void SetLog(LogFunction log, void* log_user) {
    m_logFunction = log;
    m_logUser = log_user;
  }
  bool loaded() const { return m_hModule != nullptr && cuInit != nullptr; }
  int driver_version() const { return m_nDriverVersion; }

  tcuInit* cuInit = nullptr;
  tcuDriverGetVersion* cuDriverGetVersion = nullptr;
  tcuDeviceGetCount* cuDeviceGetCount = nullptr;
  tcuDeviceGet* cuDeviceGet = nullptr;
  tcuDeviceGetName* cuDeviceGetName = nullptr;
  tcuDeviceGetAttribute* cuDeviceGetAttribute = nullptr;
  tcuDeviceComputeCapability* cuDeviceComputeCapability = nullptr;
  tcuCtxCreate_v2* cuCtxCreate = nullptr;
  tcuCtxDestroy_v2* cuCtxDestroy = nullptr;
  tcuCtxPushCurrent_v2* cuCtxPushCurrent = nullptr;
  tcuCtxPopCurrent_v2* cuCtxPopCurrent = nullptr;
  tcuCtxGetDevice* cuCtxGetDevice = nullptr;
  tcuModuleLoadData* cuModuleLoadData = nullptr;
  tcuModuleLoadDataEx* cuModuleLoadDataEx = nullptr;
  tcuModuleUnload* cuModuleUnload = nullptr;
  tcuModuleGetFunction* cuModuleGetFunction = nullptr;
  tcuMemAlloc_v2* cuMemAlloc = nullptr;
  tcuMemAllocPitch_v2* cuMemAllocPitch = nullptr;
  tcuMemFree_v2* cuMemFree = nullptr;
  tcuMemAllocHost_v2* cuMemAllocHost = nullptr;
  tcuMemFreeHost* cuMemFreeHost = nullptr;
  tcuMemcpy2D_v2* cuMemcpy2D = nullptr;
  tcuMemcpyHtoD_v2* cuMemcpyHtoD = nullptr;
  tcuMemcpyDtoH_v2* cuMemcpyDtoH = nullptr;
  tcuLaunchKernel* cuLaunchKernel = nullptr;
  tcuStreamQuery* cuStreamQuery = nullptr;
  tcuStreamSynchronize* cuStreamSynchronize = nullptr;
  tcuGetErrorName* cuGetErrorName = nullptr;

 private:
  void* m_hModule = nullptr;
  int m_nDriverVersion = 0;
  LogFunction m_logFunction = nullptr;
  void* m_logUser = nullptr;
};

}  // namespace EncodeCommon
