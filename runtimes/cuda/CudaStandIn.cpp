// libnvcuda.so: a stand-in CUDA driver for tests and the demo.
//
// One device (an NVIDIA GeForce GTX 1060 6GB, compute capability 6.1).
// Device memory and page-locked host memory are host memory: device
// allocations are reached through device addresses this driver hands out
// (never host addresses, with unmapped gaps between allocations), host
// allocations are real host pointers. Modules are PTX text, parsed by the
// interpreter of PtxInterpreter.h; a launch runs the kernel on the calling
// thread before it returns (the null stream is always idle afterwards).
//
// It checks what the real driver checks and answers with its codes: cuInit
// first (3), a current context for memory, modules and launches (201),
// device pointers of the current context and copies inside their
// allocations (1), pitches and sizes (1), module text (218), function names
// (500), launch shapes (1), and a kernel's memory accesses (700: the
// context is then unusable, every later call in it answers 700, as on the
// hardware).
//
// Fault switches (environment, read at each call that needs them):
//   CASTVAULT_CUDA_INIT=<code>      cuInit answers this error (e.g. 999)
//   CASTVAULT_CUDA_DEVICES=<n>      devices present; 0: cuInit answers
//                                   CUDA_ERROR_NO_DEVICE (100). Default 1
//   CASTVAULT_CUDA_COMPUTE=<M>.<m>  the device's compute capability,
//                                   e.g. 2.1 (no NVENC). Default 6.1
//
// Not part of the CUDA interface: CastvaultCudaStandInContextLive and
// CastvaultCudaStandInDeviceMemory, through which the stand-in NVENC runtime
// checks the context of a session and reads device pointers registered with
// it, and CastvaultCudaStandInStats, the kernels' time for the benchmark.
//
// Built with CASTVAULT_CUDA_STANDIN_PARTIAL it leaves out
// cuModuleLoadDataEx: a driver without an entry point the encoder needs.
//
// Threads: every entry point may be called from any thread; the current
// context is per thread; one lock guards the driver's tables.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EncodeCommon/nvidia/cuda/CudaDriverApi.h"
#include "PtxInterpreter.h"

#define CUDA_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

struct CUctx_st {
  CUdevice device = 0;
  CUresult sticky = CUDA_SUCCESS;  // an error that ended the context's usefulness
  std::map<CUdeviceptr, std::unique_ptr<uint8_t[]>> device_memory;
  std::map<CUdeviceptr, size_t> device_sizes;
  std::map<void*, std::unique_ptr<uint8_t[]>> host_memory;
  std::map<void*, size_t> host_sizes;
  std::set<CUmod_st*> modules;
};

struct CUmod_st {
  CUctx_st* context = nullptr;
  ptx::Module module;
  std::vector<std::unique_ptr<CUfunc_st>> functions;
};

struct CUfunc_st {
  CUmod_st* module = nullptr;
  const ptx::Kernel* kernel = nullptr;
};

namespace {

constexpr int kDriverVersion = 11040;
constexpr char kDeviceName[] = "NVIDIA GeForce GTX 1060 6GB";
constexpr CUdeviceptr kFirstAddress = 0x200000000ull;
constexpr uint64_t kGap = 0x100000;  // unmapped space after every allocation

std::mutex g_mutex;
bool g_initialized = false;           // guarded by g_mutex
std::set<CUctx_st*> g_contexts;       // guarded by g_mutex
CUdeviceptr g_nextAddress = kFirstAddress;  // guarded by g_mutex
thread_local std::vector<CUctx_st*> t_contextStack;

// Time spent running kernels (what a GPU would do; wall time, as a launch
// runs on several threads), for the benchmark.
std::atomic<uint64_t> g_kernelNs{0};
std::atomic<uint64_t> g_launches{0};

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  return (end && !*end) ? static_cast<int>(value) : fallback;
}

int DeviceCount() {
  const int count = EnvInt("CASTVAULT_CUDA_DEVICES", 1);
  return count < 0 ? 0 : count;
}

void ComputeCapability(int* major, int* minor) {
  *major = 6;
  *minor = 1;
  const char* text = std::getenv("CASTVAULT_CUDA_COMPUTE");
  if (!text) return;
  int ma = 0, mi = 0;
  if (std::sscanf(text, "%d.%d", &ma, &mi) == 2) {
    *major = ma;
    *minor = mi;
  }
}

// The context current on this thread, checked against the live ones.
// Needs g_mutex.
CUresult Current(CUctx_st** context) {
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (t_contextStack.empty() || !g_contexts.count(t_contextStack.back())) {
    return CUDA_ERROR_INVALID_CONTEXT;
  }
  *context = t_contextStack.back();
  return (*context)->sticky;
}

// The same for releasing what a context holds, which stays possible after
// an error ended the context's usefulness. Needs g_mutex.
CUresult CurrentForRelease(CUctx_st** context) {
  const CUresult status = Current(context);
  return *context ? CUDA_SUCCESS : status;
}

// Host bytes of [address, address + bytes) inside one device allocation of
// `context`; null when the range leaves it.
uint8_t* DeviceBytes(CUctx_st* context, CUdeviceptr address, size_t bytes) {
  auto it = context->device_sizes.upper_bound(address);
  if (it == context->device_sizes.begin()) return nullptr;
  --it;
  const uint64_t offset = address - it->first;
  if (offset > it->second || bytes > it->second - offset) return nullptr;
  return context->device_memory[it->first].get() + offset;
}

// For page-locked host memory of the context, whether the range stays inside
// its allocation; other host memory is the caller's to vouch for.
bool HostRangeOk(CUctx_st* context, const void* pointer, size_t bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(pointer);
  for (const auto& entry : context->host_sizes) {
    const uint8_t* base = static_cast<const uint8_t*>(entry.first);
    if (p >= base && p < base + entry.second) {
      return bytes <= static_cast<size_t>(base + entry.second - p);
    }
  }
  return true;
}

CUresult AllocateDevice(CUctx_st* context, size_t bytes, CUdeviceptr* address) {
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (bytes > (size_t{4} << 30)) return CUDA_ERROR_OUT_OF_MEMORY;  // a 6 GB card, roughly
  std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[bytes]);
  if (!memory) return CUDA_ERROR_OUT_OF_MEMORY;
  // Fresh device memory holds whatever it held: not zero.
  std::memset(memory.get(), 0xCD, bytes);
  const CUdeviceptr base = g_nextAddress;
  g_nextAddress += ((bytes + 0xFFFF) & ~uint64_t{0xFFFF}) + kGap;
  context->device_memory[base] = std::move(memory);
  context->device_sizes[base] = bytes;
  *address = base;
  return CUDA_SUCCESS;
}

void DestroyContext(CUctx_st* context) {
  for (CUmod_st* module : context->modules) delete module;
  delete context;
}

}  // namespace

CUDA_STANDIN_EXPORT CUresult cuInit(unsigned int flags) {
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  const int forced = EnvInt("CASTVAULT_CUDA_INIT", 0);
  if (forced != 0) return static_cast<CUresult>(forced);
  if (DeviceCount() == 0) return CUDA_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_initialized = true;
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuDriverGetVersion(int* version) {
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  *version = kDriverVersion;
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = DeviceCount();
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal < 0 || ordinal >= DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!name || length <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (device < 0 || device >= DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
  std::snprintf(name, static_cast<size_t>(length), "%s", kDeviceName);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice device) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
  if (device < 0 || device >= DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
  ComputeCapability(major, minor);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute,
                                                  CUdevice device) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!value) return CUDA_ERROR_INVALID_VALUE;
  if (device < 0 || device >= DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
  int major = 0, minor = 0;
  ComputeCapability(&major, &minor);
  switch (attribute) {
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = major; return CUDA_SUCCESS;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = minor; return CUDA_SUCCESS;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: *value = 10; return CUDA_SUCCESS;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: *value = 1; return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

CUDA_STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags,
                                            CUdevice device) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!context) return CUDA_ERROR_INVALID_VALUE;
  if (flags > 0x1F) return CUDA_ERROR_INVALID_VALUE;
  if (device < 0 || device >= DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
  CUctx_st* made = new CUctx_st();
  made->device = device;
  g_contexts.insert(made);
  t_contextStack.push_back(made);  // a new context is current on its thread
  *context = made;
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuCtxDestroy_v2(CUcontext context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!context || !g_contexts.erase(context)) return CUDA_ERROR_INVALID_CONTEXT;
  if (!t_contextStack.empty() && t_contextStack.back() == context) t_contextStack.pop_back();
  DestroyContext(context);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (!context || !g_contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
  t_contextStack.push_back(context);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  if (t_contextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  if (context) *context = t_contextStack.back();
  t_contextStack.pop_back();
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuCtxGetDevice(CUdevice* device) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  *device = context->device;
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* address, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!address) return CUDA_ERROR_INVALID_VALUE;
  return AllocateDevice(context, bytes, address);
}

CUDA_STANDIN_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* address, size_t* pitch,
                                                size_t width_bytes, size_t height,
                                                unsigned int element_bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!address || !pitch || width_bytes == 0 || height == 0) return CUDA_ERROR_INVALID_VALUE;
  if (element_bytes != 4 && element_bytes != 8 && element_bytes != 16) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  const size_t aligned = (width_bytes + 511) & ~size_t{511};  // rows start 512-byte aligned
  const CUresult result = AllocateDevice(context, aligned * height, address);
  if (result == CUDA_SUCCESS) *pitch = aligned;
  return result;
}

CUDA_STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = CurrentForRelease(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!context->device_sizes.erase(address)) return CUDA_ERROR_INVALID_VALUE;
  context->device_memory.erase(address);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuMemAllocHost_v2(void** pointer, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!pointer || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[bytes]);
  if (!memory) return CUDA_ERROR_OUT_OF_MEMORY;
  std::memset(memory.get(), 0, bytes);
  *pointer = memory.get();
  context->host_sizes[memory.get()] = bytes;
  context->host_memory[memory.get()] = std::move(memory);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuMemFreeHost(void* pointer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = CurrentForRelease(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!context->host_sizes.erase(pointer)) return CUDA_ERROR_INVALID_VALUE;
  context->host_memory.erase(pointer);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source,
                                             size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (bytes == 0) return CUDA_SUCCESS;
  uint8_t* target = DeviceBytes(context, destination, bytes);
  if (!source || !target || !HostRangeOk(context, source, bytes)) return CUDA_ERROR_INVALID_VALUE;
  std::memcpy(target, source, bytes);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (bytes == 0) return CUDA_SUCCESS;
  const uint8_t* from = DeviceBytes(context, source, bytes);
  if (!destination || !from || !HostRangeOk(context, destination, bytes)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  std::memcpy(destination, from, bytes);
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!copy) return CUDA_ERROR_INVALID_VALUE;
  const size_t width = copy->WidthInBytes;
  const size_t height = copy->Height;
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  if (copy->srcPitch < width + copy->srcXInBytes || copy->dstPitch < width + copy->dstXInBytes) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // The span of each side, from the first byte copied to the last.
  const size_t src_span = copy->srcPitch * (height - 1) + width;
  const size_t dst_span = copy->dstPitch * (height - 1) + width;
  const size_t src_start = copy->srcPitch * copy->srcY + copy->srcXInBytes;
  const size_t dst_start = copy->dstPitch * copy->dstY + copy->dstXInBytes;
  const uint8_t* from = nullptr;
  uint8_t* to = nullptr;
  if (copy->srcMemoryType == CU_MEMORYTYPE_HOST) {
    if (!copy->srcHost) return CUDA_ERROR_INVALID_VALUE;
    from = static_cast<const uint8_t*>(copy->srcHost) + src_start;
    if (!HostRangeOk(context, from, src_span)) return CUDA_ERROR_INVALID_VALUE;
  } else if (copy->srcMemoryType == CU_MEMORYTYPE_DEVICE) {
    from = DeviceBytes(context, copy->srcDevice + src_start, src_span);
  }
  if (copy->dstMemoryType == CU_MEMORYTYPE_HOST) {
    if (!copy->dstHost) return CUDA_ERROR_INVALID_VALUE;
    to = static_cast<uint8_t*>(copy->dstHost) + dst_start;
    if (!HostRangeOk(context, to, dst_span)) return CUDA_ERROR_INVALID_VALUE;
  } else if (copy->dstMemoryType == CU_MEMORYTYPE_DEVICE) {
    to = DeviceBytes(context, copy->dstDevice + dst_start, dst_span);
  }
  if (!from || !to) return CUDA_ERROR_INVALID_VALUE;  // arrays are not offered here
  for (size_t row = 0; row < height; ++row) {
    std::memmove(to + row * copy->dstPitch, from + row * copy->srcPitch, width);
  }
  return CUDA_SUCCESS;
}

namespace {

CUresult LoadModule(CUmodule* module, const void* image) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  // PTX is text ending at its terminating zero; a cubin (ELF) is not offered.
  const char* text = static_cast<const char*>(image);
  if (std::strncmp(text, "\x7f" "ELF", 4) == 0) return CUDA_ERROR_INVALID_IMAGE;
  auto made = std::make_unique<CUmod_st>();
  std::string error;
  if (!ptx::Parse(text, &made->module, &error)) return CUDA_ERROR_INVALID_PTX;
  int major = 0, minor = 0;
  ComputeCapability(&major, &minor);
  const int target = std::atoi(made->module.target.c_str() + 3);
  if (target > major * 10 + minor) return CUDA_ERROR_INVALID_PTX;  // built for a newer GPU
  made->context = context;
  context->modules.insert(made.get());
  *module = made.release();
  return CUDA_SUCCESS;
}

}  // namespace

CUDA_STANDIN_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  return LoadModule(module, image);
}

#ifndef CASTVAULT_CUDA_STANDIN_PARTIAL
CUDA_STANDIN_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image,
                                                unsigned int count, CUjit_option* options,
                                                void** values) {
  if (count > 0 && (!options || !values)) return CUDA_ERROR_INVALID_VALUE;
  for (unsigned int i = 0; i < count; ++i) {
    if (options[i] < 0 || options[i] >= CU_JIT_NUM_OPTIONS) return CUDA_ERROR_INVALID_VALUE;
  }
  size_t info_bytes = 0;
  char* info = nullptr;
  for (unsigned int i = 0; i < count; ++i) {
    if (options[i] == CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES) {
      info_bytes = static_cast<size_t>(reinterpret_cast<uintptr_t>(values[i]));
    } else if (options[i] == CU_JIT_INFO_LOG_BUFFER) {
      info = static_cast<char*>(values[i]);
    }
  }
  const CUresult status = LoadModule(module, image);
  // The JIT has nothing to say: an empty info log, and the size option comes
  // back as the bytes written.
  if (info && info_bytes > 0) info[0] = '\0';
  for (unsigned int i = 0; i < count; ++i) {
    if (options[i] == CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES) values[i] = nullptr;
  }
  return status;
}
#endif

CUDA_STANDIN_EXPORT CUresult cuModuleUnload(CUmodule module) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = CurrentForRelease(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!context->modules.erase(module)) return CUDA_ERROR_INVALID_HANDLE;
  delete module;
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module,
                                                 const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
  if (!context->modules.count(module)) return CUDA_ERROR_INVALID_HANDLE;
  const ptx::Kernel* kernel = module->module.Find(name);
  if (!kernel) return CUDA_ERROR_NOT_FOUND;
  for (const auto& existing : module->functions) {
    if (existing->kernel == kernel) {
      *function = existing.get();
      return CUDA_SUCCESS;
    }
  }
  auto made = std::make_unique<CUfunc_st>();
  made->module = module;
  made->kernel = kernel;
  *function = made.get();
  module->functions.push_back(std::move(made));
  return CUDA_SUCCESS;
}

CUDA_STANDIN_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x,
                                            unsigned int grid_y, unsigned int grid_z,
                                            unsigned int block_x, unsigned int block_y,
                                            unsigned int block_z, unsigned int shared_bytes,
                                            CUstream stream, void** params, void** extra) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  if (!function || !context->modules.count(function->module)) return CUDA_ERROR_INVALID_HANDLE;
  if (stream != nullptr) return CUDA_ERROR_INVALID_HANDLE;  // only the null stream exists here
  if (extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (grid_x == 0 || grid_y == 0 || grid_z == 0 || grid_x > 0x7FFFFFFFu || grid_y > 65535 ||
      grid_z > 65535 || block_x == 0 || block_y == 0 || block_z == 0 || block_x > 1024 ||
      block_y > 1024 || block_z > 64 ||
      static_cast<uint64_t>(block_x) * block_y * block_z > 1024 || shared_bytes > 48 * 1024) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  const ptx::Kernel& kernel = *function->kernel;
  std::vector<uint64_t> values(kernel.param_bytes.size(), 0);
  if (!values.empty() && !params) return CUDA_ERROR_INVALID_VALUE;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!params[i]) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(&values[i], params[i], kernel.param_bytes[i]);
  }
  std::vector<ptx::DeviceMemory::Region> regions;
  regions.reserve(context->device_sizes.size());
  for (const auto& entry : context->device_sizes) {
    regions.push_back({entry.first, entry.second, context->device_memory[entry.first].get()});
  }
  ptx::DeviceMemory memory(std::move(regions));
  const uint64_t started = MonotonicNs();
  const ptx::LaunchStatus launched =
      ptx::Launch(kernel, {grid_x, grid_y, grid_z}, {block_x, block_y, block_z}, values, &memory);
  g_kernelNs += MonotonicNs() - started;
  ++g_launches;
  switch (launched) {
    case ptx::LaunchStatus::kOk:
      return CUDA_SUCCESS;
    case ptx::LaunchStatus::kIllegalAddress:
      context->sticky = CUDA_ERROR_ILLEGAL_ADDRESS;
      return CUDA_ERROR_ILLEGAL_ADDRESS;
    case ptx::LaunchStatus::kTimeout:
      context->sticky = CUDA_ERROR_LAUNCH_TIMEOUT;
      return CUDA_ERROR_LAUNCH_TIMEOUT;
  }
  return CUDA_ERROR_UNKNOWN;
}

CUDA_STANDIN_EXPORT CUresult cuStreamQuery(CUstream stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  CUctx_st* context = nullptr;
  const CUresult status = Current(&context);
  if (status != CUDA_SUCCESS) return status;
  return stream == nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUDA_STANDIN_EXPORT CUresult cuStreamSynchronize(CUstream stream) { return cuStreamQuery(stream); }

CUDA_STANDIN_EXPORT CUresult cuGetErrorName(CUresult error, const char** name) {
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  switch (static_cast<int>(error)) {
    case 0: *name = "CUDA_SUCCESS"; break;
    case 1: *name = "CUDA_ERROR_INVALID_VALUE"; break;
    case 3: *name = "CUDA_ERROR_NOT_INITIALIZED"; break;
    case 100: *name = "CUDA_ERROR_NO_DEVICE"; break;
    case 201: *name = "CUDA_ERROR_INVALID_CONTEXT"; break;
    case 218: *name = "CUDA_ERROR_INVALID_PTX"; break;
    case 700: *name = "CUDA_ERROR_ILLEGAL_ADDRESS"; break;
    default: *name = nullptr; return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

// Whether `context` is a live context of this driver.
// Test hook: the contexts alive in the process (a test waits for a closing
// encoder to have let go of its own before the process ends).
CUDA_STANDIN_EXPORT int64_t CastvaultCudaStandInLiveContexts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int64_t>(g_contexts.size());
}

CUDA_STANDIN_EXPORT int CastvaultCudaStandInContextLive(CUcontext context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_contexts.count(context) ? 1 : 0;
}

// Host bytes behind [address, address + bytes) of a device allocation of
// `context`; null when the context is not live or the range leaves the
// allocation. The stand-in NVENC runtime reads registered device pointers
// through it.
CUDA_STANDIN_EXPORT uint8_t* CastvaultCudaStandInDeviceMemory(CUcontext context,
                                                              CUdeviceptr address, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_contexts.count(context)) return nullptr;
  return DeviceBytes(context, address, bytes);
}

// Not part of the CUDA interface: wall time spent running kernels so far and
// the number of launches, for the benchmark.
CUDA_STANDIN_EXPORT void CastvaultCudaStandInStats(uint64_t* kernel_ns, uint64_t* launches) {
  if (kernel_ns) *kernel_ns = g_kernelNs.load();
  if (launches) *launches = g_launches.load();
}
