// The shipped InterleaveUV kernel run by the stand-in driver's interpreter,
// through the driver API as the encoder calls it: the result equals a plain
// interleave byte for byte for odd and even chroma sizes and destination
// pitches wider than the row, and a grid that does not cover the plane
// leaves the bytes it does not reach untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "EncodeCommon/nvidia/cuda/CudaDriver.h"
#include "cuda/CudaTestSupport.h"

namespace {

using EncodeCommon::CudaDriver;

constexpr unsigned kBlockX = 32;
constexpr unsigned kBlockY = 16;

class InterleaveKernel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cudatest::PreloadCudaDriver());
    ASSERT_EQ(cuda_.Load(), CUDA_SUCCESS);
    CUdevice device = 0;
    ASSERT_EQ(cuda_.cuDeviceGet(&device, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuda_.cuCtxCreate(&context_, 0, device), CUDA_SUCCESS);
    const std::string ptx = cudatest::ShippedKernel();
    ASSERT_FALSE(ptx.empty()) << "preproc32_lowlat.ptx is not beside this program";
    ASSERT_EQ(cuda_.cuModuleLoadDataEx(&module_, ptx.c_str(), 0, nullptr, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cuda_.cuModuleGetFunction(&function_, module_, "InterleaveUV"), CUDA_SUCCESS);
  }
  void TearDown() override {
    if (context_) {
      EXPECT_EQ(cuda_.cuCtxDestroy(context_), CUDA_SUCCESS);
    }
  }

  CUdeviceptr Upload(const std::vector<uint8_t>& bytes) {
    CUdeviceptr pointer = 0;
    EXPECT_EQ(cuda_.cuMemAlloc(&pointer, bytes.size()), CUDA_SUCCESS);
    EXPECT_EQ(cuda_.cuMemcpyHtoD(pointer, bytes.data(), bytes.size()), CUDA_SUCCESS);
    return pointer;
  }
  std::vector<uint8_t> Download(CUdeviceptr pointer, size_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(cuda_.cuMemcpyDtoH(bytes.data(), pointer, size), CUDA_SUCCESS);
    return bytes;
  }

  // Runs the kernel over `grid_x` x `grid_y` blocks of 32 x 16 with the
  // encoder's argument list.
  CUresult Run(CUdeviceptr u, CUdeviceptr v, CUdeviceptr uv, int columns, int rows, int src_pitch,
               int dst_pitch, unsigned grid_x, unsigned grid_y) {
    void* args[] = {&u, &v, &uv, &columns, &rows, &src_pitch, &dst_pitch};
    return cuda_.cuLaunchKernel(function_, grid_x, grid_y, 1, kBlockX, kBlockY, 1, 0, nullptr,
                                args, nullptr);
  }

  CudaDriver cuda_;
  CUcontext context_ = nullptr;
  CUmodule module_ = nullptr;
  CUfunction function_ = nullptr;
};

std::vector<uint8_t> Noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

TEST_F(InterleaveKernel, MatchesAPlainInterleaveByteForByte) {
  struct Case {
    int columns, rows;  // chroma width and height
    int dst_pitch;
  };
  const Case cases[] = {
      {1, 1, 2},      {3, 5, 6},       {3, 5, 512},     {32, 16, 64},    {33, 17, 66},
      {64, 32, 512},  {45, 31, 97},    {160, 120, 512}, {161, 121, 1024}, {960, 540, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + " into pitch " +
                 std::to_string(c.dst_pitch));
    const int src_pitch = c.columns;
    const std::vector<uint8_t> u = Noise(static_cast<size_t>(src_pitch) * c.rows, 1);
    const std::vector<uint8_t> v = Noise(static_cast<size_t>(src_pitch) * c.rows, 2);
    // What lies between the rows must survive: the destination starts out as
    // noise of its own.
    std::vector<uint8_t> expected = Noise(static_cast<size_t>(c.dst_pitch) * c.rows, 3);
    const CUdeviceptr u_device = Upload(u);
    const CUdeviceptr v_device = Upload(v);
    const CUdeviceptr uv_device = Upload(expected);
    const unsigned grid_x = (static_cast<unsigned>(c.columns) + kBlockX - 1) / kBlockX;
    const unsigned grid_y = (static_cast<unsigned>(c.rows) + kBlockY - 1) / kBlockY;
    ASSERT_EQ(Run(u_device, v_device, uv_device, c.columns, c.rows, src_pitch, c.dst_pitch, grid_x,
                  grid_y),
              CUDA_SUCCESS);
    cudatest::Interleave(u, v, src_pitch, c.columns, c.rows, c.dst_pitch, &expected);
    EXPECT_EQ(Download(uv_device, expected.size()), expected);
    for (CUdeviceptr pointer : {u_device, v_device, uv_device}) {
      EXPECT_EQ(cuda_.cuMemFree(pointer), CUDA_SUCCESS);
    }
  }
}

TEST_F(InterleaveKernel, AGridTooSmallLeavesTheBytesItDoesNotReachUntouched) {
  const int columns = 70, rows = 40, dst_pitch = 160;
  const std::vector<uint8_t> u = Noise(static_cast<size_t>(columns) * rows, 4);
  const std::vector<uint8_t> v = Noise(static_cast<size_t>(columns) * rows, 5);
  std::vector<uint8_t> expected = Noise(static_cast<size_t>(dst_pitch) * rows, 6);
  const CUdeviceptr u_device = Upload(u);
  const CUdeviceptr v_device = Upload(v);
  const CUdeviceptr uv_device = Upload(expected);
  // 3 x 3 blocks would cover 70 x 40; 2 x 2 reach 64 x 32.
  ASSERT_EQ(Run(u_device, v_device, uv_device, columns, rows, columns, dst_pitch, 2, 2),
            CUDA_SUCCESS);
  cudatest::Interleave(u, v, columns, 64, 32, dst_pitch, &expected);
  EXPECT_EQ(Download(uv_device, expected.size()), expected);
}

TEST_F(InterleaveKernel, ADestinationTooSmallFailsTheLaunchAndTheContextStaysFailed) {
  // A grid of many blocks, which the driver spreads over several threads.
  const int columns = 640, rows = 360;
  const std::vector<uint8_t> plane(static_cast<size_t>(columns) * rows, 7);
  const CUdeviceptr u_device = Upload(plane);
  const CUdeviceptr v_device = Upload(plane);
  // Half the rows the kernel writes.
  const CUdeviceptr uv_device = Upload(std::vector<uint8_t>(static_cast<size_t>(2 * columns) * rows / 2, 0));
  EXPECT_EQ(Run(u_device, v_device, uv_device, columns, rows, columns, 2 * columns, 20, 23),
            CUDA_ERROR_ILLEGAL_ADDRESS);
  // As on the hardware, the context is of no further use.
  EXPECT_EQ(cuda_.cuMemcpyHtoD(u_device, plane.data(), plane.size()), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cuda_.cuStreamQuery(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
}

}  // namespace
