// Counts every heap call of the process, those of libraries it loads
// included.
//
// Linux: by defining malloc and its relatives over glibc's own. The
// definitions must be part of the test executable itself: include this header
// in exactly one source file of each test that counts. (In the support
// library they would be linked only into tests that name something of their
// object, and then into every test whose objects call malloc.) Sanitizer
// builds keep their runtime's malloc and count nothing.
//
// Windows: each module links its own copy of the C runtime's entry points, so
// the count goes in through the modules' import tables instead
// (heap_call_counter_windows.cpp): every call of the program and of the
// modules it loaded from outside the system folder to the C runtime's heap
// functions and to the process heap's.
#pragma once

#include "realtime_guard.h"

#include <atomic>
#include <cstddef>

#if defined(_WIN32)

namespace zolv::test {

// Heap calls so far; free of a null pointer is no call. Each call also routes
// the heap calls of modules loaded since the last one through the count, so
// read it once after loading what is to be watched.
long heapCallCount();

} // namespace zolv::test

#else

namespace zolv::test {

namespace heap_detail {
inline std::atomic<long> calls{0};
} // namespace heap_detail

// Heap calls so far; free of a null pointer is no call.
inline long heapCallCount() {
  return heap_detail::calls.load(std::memory_order_relaxed);
}

} // namespace zolv::test

#if !ZOLV_SANITIZED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out != nullptr ? 0 : 12;
}
void free(void* p) {
  if (p != nullptr) {
    zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  }
  __libc_free(p);
}
}
#endif
#endif // _WIN32
