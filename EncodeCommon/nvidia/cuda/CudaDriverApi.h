// The CUDA driver API as this system speaks it: the types and function types
// of Debian's ffnvcodec/dynlink_cuda.h, and what that header leaves out
// (the error codes the driver answers with, the version query, module loading
// with JIT options, page-locked host memory). Declarations only; the driver
// ("nvcuda.dll", libnvcuda.so here) is loaded at run time by CudaDriver.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

// The packaged enumeration names only success and three errors; the others
// are the driver's values, all inside the enumeration's range.
#define CASTVAULT_CUDA_ERROR(name, value) \
  static constexpr CUresult name = static_cast<CUresult>(value)
CASTVAULT_CUDA_ERROR(CUDA_ERROR_INVALID_VALUE, 1);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_OUT_OF_MEMORY, 2);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_NOT_INITIALIZED, 3);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_DEINITIALIZED, 4);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_NO_DEVICE, 100);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_INVALID_DEVICE, 101);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_INVALID_IMAGE, 200);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_INVALID_CONTEXT, 201);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_INVALID_PTX, 218);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_INVALID_HANDLE, 400);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_NOT_FOUND, 500);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_ILLEGAL_ADDRESS, 700);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, 701);
CASTVAULT_CUDA_ERROR(CUDA_ERROR_LAUNCH_FAILED, 719);
#undef CASTVAULT_CUDA_ERROR

typedef CUresult CUDAAPI tcuDriverGetVersion(int* driverVersion);
typedef CUresult CUDAAPI tcuModuleLoadDataEx(CUmodule* module, const void* image,
                                             unsigned int numOptions, CUjit_option* options,
                                             void** optionValues);
typedef CUresult CUDAAPI tcuMemAllocHost_v2(void** pp, size_t bytesize);
typedef CUresult CUDAAPI tcuMemFreeHost(void* p);
