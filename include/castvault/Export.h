// Symbol visibility of the host interface. Everything else in libcastvault.so
// is hidden.
#pragma once

#define CASTVAULT_API __attribute__((visibility("default")))
