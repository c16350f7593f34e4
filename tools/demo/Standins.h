// The stand-in GPU runtimes of the demo: every library in the "standins"
// folder beside the demo is loaded by absolute path before the library
// starts, so that the library's later load of a runtime by name (through its
// dispatcher) finds the one already loaded by its SONAME.
#pragma once

#include <string>
#include <vector>

// Loads them (once); returns the file names loaded. Called on the main thread
// before the library is loaded.
std::vector<std::string> LoadStandinRuntimes();
