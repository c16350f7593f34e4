// Symbol visibility of the host interface. Everything else in libcastvault.so
// is hidden.
#pragma once

#if defined(CASTVAULT_STATIC_CORE)
#define CASTVAULT_API
#else
#define CASTVAULT_API __attribute__((visibility("default")))
#endif
