#include "platform/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_live_allocations{0};

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  g_live_allocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void Free(void* block) noexcept {
  if (!block) return;
  g_live_allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

int64_t LiveAllocations() { return g_live_allocations.load(std::memory_order_relaxed); }

// Replacements of the global allocation functions. The nothrow forms are
// replaced too: the standard library's own forward to the plain forms, but a
// sanitizer's do not, and a block from its nothrow new would then reach the
// free() below (std::stable_sort's buffer comes from there).
__attribute__((visibility("default"))) void* operator new(std::size_t size) { return Allocate(size); }
__attribute__((visibility("default"))) void* operator new[](std::size_t size) { return Allocate(size); }
__attribute__((visibility("default"))) void operator delete(void* block) noexcept { Free(block); }
__attribute__((visibility("default"))) void operator delete[](void* block) noexcept { Free(block); }
__attribute__((visibility("default"))) void operator delete(void* block, std::size_t) noexcept {
  Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block, std::size_t) noexcept {
  Free(block);
}
__attribute__((visibility("default"))) void* operator new(std::size_t size,
                                                          const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void* operator new[](std::size_t size,
                                                            const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void operator delete(void* block,
                                                            const std::nothrow_t&) noexcept {
  Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block,
                                                              const std::nothrow_t&) noexcept {
  Free(block);
}
