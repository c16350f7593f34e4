// The stand-in GPU runtimes a demo machine comes with. A real machine with
// an NVIDIA GPU has the NVENC runtime installed with its driver; the demo's
// NVIDIA machines get the stand-in libnvEncodeAPI.so of the build tree
// (bin/standins beside the demo), preloaded by absolute path so that the
// library's load of "libnvEncodeAPI.so" by name finds it; likewise the
// stand-in CUDA driver libnvcuda.so of the CUDA encoder (whose kernel,
// preproc32_lowlat.ptx, lies beside the demo). The machine with an old driver
// also sets the stand-in's reported version below the API the Direct3D 11
// encoder needs (CASTVAULT_NVENC_MAX_VERSION=0x9F, unless already set), so
// the library encodes memory pictures through CUDA there.
//
// Called on the control thread before the library starts.
#pragma once

#include <string>
#include <vector>

#include "Gpu.h"

namespace demo {

// Loads every library of the "standins" folder beside the demo (once), by
// absolute path, so that the library's later load of a runtime by name
// (through its dispatcher) finds the one already loaded by its SONAME.
// Returns the file names loaded.
std::vector<std::string> LoadStandInRuntimes();

// Returns a line for the plan ("NVENC: stand-in runtime ...; CUDA: ..."), or "" when
// the machine has no NVIDIA GPU. Without the stand-in beside the demo (an
// installed demo) the line says so and the library falls back.
std::string PrepareStandIns(const GpuMachine& machine);

}  // namespace demo
