// The stand-in CUDA driver answers as the real one does where the encoder
// must cope: module texts it cannot run are refused with
// CUDA_ERROR_INVALID_PTX (never a crash), and calls without a current
// context, with pointers outside their allocation or with impossible shapes
// get the driver's error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncodeCommon/nvidia/cuda/CudaDriver.h"
#include "cuda/CudaTestSupport.h"

namespace {

using EncodeCommon::CudaDriver;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class StandInDriver : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cudatest::PreloadCudaDriver());
    ASSERT_EQ(cuda_.Load(), CUDA_SUCCESS);
    ASSERT_EQ(cuda_.cuCtxCreate(&context_, 0, 0), CUDA_SUCCESS);
  }
  void TearDown() override {
    if (context_) {
      EXPECT_EQ(cuda_.cuCtxDestroy(context_), CUDA_SUCCESS);
    }
  }

  CudaDriver cuda_;
  CUcontext context_ = nullptr;
};

TEST_F(StandInDriver, ModuleTextsItCannotRunAreRefusedAsInvalidPtx) {
  const std::string kernel = cudatest::ShippedKernel();
  ASSERT_FALSE(kernel.empty());
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty text", ""},
      {"not PTX at all", "\x01\x02\x03 garbage \xff\xfe"},
      {"an instruction it does not know", Replace(kernel, "shl.b32", "bfind.u32")},
      {"a barrier", Replace(kernel, "BB0_2:", "bar.sync 0;\nBB0_2:")},
      {"no .version", Replace(kernel, ".version 4.3", "")},
      {"32-bit addresses", Replace(kernel, ".address_size 64", ".address_size 32")},
      {"a register never declared", Replace(kernel, "%rd11, %rd10, %rd9", "%rd11, %rd99, %rd9")},
      {"a branch to no label", Replace(kernel, "@%p3 bra \tBB0_2;", "@%p3 bra \tBB0_9;")},
      {"a parameter never declared", Replace(kernel, "[InterleaveUV_param_6]", "[InterleaveUV_param_7]")},
      {"a body cut short", kernel.substr(0, kernel.size() / 2)},
      {"an unterminated comment", "/* " + kernel},
      {"a target newer than the device", Replace(kernel, "sm_30", "sm_90")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.text, kernel) << "the case did not change the kernel";
    CUmodule module = nullptr;
    EXPECT_EQ(cuda_.cuModuleLoadDataEx(&module, c.text.c_str(), 0, nullptr, nullptr),
              CUDA_ERROR_INVALID_PTX);
  }
  // The same driver still takes the kernel as shipped.
  CUmodule module = nullptr;
  EXPECT_EQ(cuda_.cuModuleLoadDataEx(&module, kernel.c_str(), 0, nullptr, nullptr), CUDA_SUCCESS);
  CUfunction function = nullptr;
  EXPECT_EQ(cuda_.cuModuleGetFunction(&function, module, "InterleaveUv"), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(cuda_.cuModuleGetFunction(&function, module, "InterleaveUV"), CUDA_SUCCESS);
}

TEST_F(StandInDriver, CallsOutsideTheRulesGetTheDriversErrors) {
  CUdeviceptr pointer = 0;
  ASSERT_EQ(cuda_.cuMemAlloc(&pointer, 1000), CUDA_SUCCESS);
  std::vector<uint8_t> bytes(2000, 1);
  // Past the end of the allocation.
  EXPECT_EQ(cuda_.cuMemcpyHtoD(pointer + 500, bytes.data(), 501), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_.cuMemcpyHtoD(pointer + 500, bytes.data(), 500), CUDA_SUCCESS);
  // A 2-D copy whose pitch is narrower than its rows, and one past the end.
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = CU_MEMORYTYPE_HOST;
  copy.srcHost = bytes.data();
  copy.srcPitch = 100;
  copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.dstDevice = pointer;
  copy.dstPitch = 50;
  copy.WidthInBytes = 100;
  copy.Height = 5;
  EXPECT_EQ(cuda_.cuMemcpy2D(&copy), CUDA_ERROR_INVALID_VALUE);
  copy.dstPitch = 100;
  copy.Height = 11;
  EXPECT_EQ(cuda_.cuMemcpy2D(&copy), CUDA_ERROR_INVALID_VALUE);
  copy.Height = 10;
  EXPECT_EQ(cuda_.cuMemcpy2D(&copy), CUDA_SUCCESS);
  // Pitched allocations: the element size is 4, 8 or 16; rows are aligned.
  size_t pitch = 0;
  CUdeviceptr pitched = 0;
  EXPECT_EQ(cuda_.cuMemAllocPitch(&pitched, &pitch, 100, 10, 3), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuda_.cuMemAllocPitch(&pitched, &pitch, 100, 10, 16), CUDA_SUCCESS);
  EXPECT_GE(pitch, 100u);
  EXPECT_EQ(pitch % 256, 0u);
  // Freeing what was never allocated, or twice.
  EXPECT_EQ(cuda_.cuMemFree(pointer + 1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_.cuMemFree(pointer), CUDA_SUCCESS);
  EXPECT_EQ(cuda_.cuMemFree(pointer), CUDA_ERROR_INVALID_VALUE);
  // Page-locked host memory is checked against its own size.
  void* host = nullptr;
  ASSERT_EQ(cuda_.cuMemAllocHost(&host, 64), CUDA_SUCCESS);
  EXPECT_EQ(cuda_.cuMemcpyHtoD(pitched, host, 65), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_.cuMemFreeHost(host), CUDA_SUCCESS);
  // Launch shapes beyond the device's limits.
  CUmodule module = nullptr;
  CUfunction function = nullptr;
  ASSERT_EQ(cuda_.cuModuleLoadDataEx(&module, cudatest::ShippedKernel().c_str(), 0, nullptr, nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cuda_.cuModuleGetFunction(&function, module, "InterleaveUV"), CUDA_SUCCESS);
  CUdeviceptr none = 0;
  int zero = 0;
  void* args[] = {&none, &none, &none, &zero, &zero, &zero, &zero};
  EXPECT_EQ(cuda_.cuLaunchKernel(function, 1, 1, 1, 64, 32, 1, 0, nullptr, args, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_.cuLaunchKernel(function, 0, 1, 1, 32, 16, 1, 0, nullptr, args, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  // Zero columns: every thread leaves at once.
  EXPECT_EQ(cuda_.cuLaunchKernel(function, 1, 1, 1, 32, 16, 1, 0, nullptr, args, nullptr),
            CUDA_SUCCESS);
  // Without a current context nothing is allocated.
  CUcontext popped = nullptr;
  ASSERT_EQ(cuda_.cuCtxPopCurrent(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, context_);
  EXPECT_EQ(cuda_.cuMemAlloc(&pointer, 16), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuda_.cuLaunchKernel(function, 1, 1, 1, 32, 16, 1, 0, nullptr, args, nullptr),
            CUDA_ERROR_INVALID_CONTEXT);
  ASSERT_EQ(cuda_.cuCtxPushCurrent(context_), CUDA_SUCCESS);
}

}  // namespace
