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
// The build hides every symbol by default; the replacements are exported
// explicitly, since a hidden malloc in the executable serves only the
// executable's own calls and never those of the libraries it loads (clang
// applies the default to these definitions, GCC happens not to).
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
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)

namespace zolv::test {

// Heap calls so far; free of a null pointer is no call. Each call also routes
// the heap calls of modules loaded since the last one through the count, so
// read it once after loading what is to be watched.
long heapCallCount();

// Two heap calls through the C runtime, the control of every count.
inline void heapCallsFromALibrary() {
  void* p = std::malloc(16);
  std::free(p);
}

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

// Two heap calls, the first made inside the C library as a loaded plug-in
// makes its own: the control that shows the counter sees the calls of
// libraries and not only the test's. (Through a pointer, so that the
// compiler cannot turn the copy into a malloc of the test's own.)
inline void heapCallsFromALibrary() {
  char* (*volatile duplicate)(const char*) = strdup;
  std::free(duplicate("counted"));
}

} // namespace zolv::test

#if !ZOLV_SANITIZED
#define ZOLV_HEAP_REPLACEMENT __attribute__((visibility("default")))
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

ZOLV_HEAP_REPLACEMENT void* malloc(size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
ZOLV_HEAP_REPLACEMENT void* calloc(size_t n, size_t size) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
ZOLV_HEAP_REPLACEMENT void* realloc(void* p, size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
ZOLV_HEAP_REPLACEMENT void* aligned_alloc(size_t alignment, size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
ZOLV_HEAP_REPLACEMENT int posix_memalign(void** out, size_t alignment, size_t n) {
  zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out != nullptr ? 0 : 12;
}
ZOLV_HEAP_REPLACEMENT void free(void* p) {
  if (p != nullptr) {
    zolv::test::heap_detail::calls.fetch_add(1, std::memory_order_relaxed);
  }
  __libc_free(p);
}
}
#undef ZOLV_HEAP_REPLACEMENT
#endif
#endif // _WIN32
