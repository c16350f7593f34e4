// Helpers of the CUDA encoder tests: the stand-in CUDA driver (whole, or
// without an entry point) and the stand-in NVENC runtime made findable in
// this process, the shipped kernel's text, and a plain interleave to compare
// the kernel with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cudatest {

// Loads the stand-in libnvcuda.so by absolute path (RTLD_GLOBAL), so that the
// library's load of "nvcuda.dll" by name finds it; `partial`: the build
// without cuModuleLoadDataEx. Loaded once and kept; a process loads only one
// of the two (the second one's name is taken).
bool PreloadCudaDriver(bool partial = false);
// The same for the stand-in NVENC runtime.
bool PreloadNvenc();

// "preproc32_lowlat.ptx" beside this program; empty when it cannot be read.
std::string ShippedKernel();

// What InterleaveUV must produce: `destination` (rows of `dst_pitch` bytes)
// with U and V of the chroma position (x, y) at 2x and 2x + 1 of row y, for
// x < columns and y < rows; every other byte as it was.
void Interleave(const std::vector<uint8_t>& u, const std::vector<uint8_t>& v, int src_pitch,
                int columns, int rows, int dst_pitch, std::vector<uint8_t>* destination);

}  // namespace cudatest
