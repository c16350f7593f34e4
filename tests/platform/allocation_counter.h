// Counts the blocks handed out by the global operator new of this test
// program and not yet given back. The replacement operators also serve the
// shared libraries it loads, so a balance that returns to its earlier value
// shows that everything made in between was freed.
#pragma once

#include <cstdint>

int64_t LiveAllocations();
