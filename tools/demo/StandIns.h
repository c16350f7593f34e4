// The stand-in GPU runtimes of the demo's machines. A real machine has its
// vendor's encode runtime installed with its driver; the demo gets the
// stand-ins of the build tree (bin/standins beside the demo), every library
// of that folder loaded by absolute path before the library starts, so that
// the library's later load of a runtime by name (itself or through its
// dispatcher) finds the one already loaded by its SONAME. The NVIDIA machine
// with an old driver also sets the stand-in's reported version below the API
// the library needs (CASTVAULT_NVENC_MAX_VERSION=0x9F, unless already set).
//
// Called on the control (main) thread before the library starts.
#pragma once

#include <string>
#include <vector>

#include "Gpu.h"

namespace demo {

// Loads every stand-in beside the demo (once); returns the file names loaded.
std::vector<std::string> LoadStandinRuntimes();

// Returns a line for the plan ("NVENC: stand-in runtime ..."), or "" when
// the machine has no NVIDIA GPU. Without the stand-in beside the demo (an
// installed demo) the line says so and the library falls back.
std::string PrepareStandIns(const GpuMachine& machine);

}  // namespace demo
