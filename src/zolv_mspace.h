// Region allocator: a boundary-tag allocator with exact-size small bins and
// bitwise-trie tree bins, serving blocks out of one region its caller
// supplies. It never asks the system for memory and takes no lock: callers
// serialise. Its process-wide parameters live in the host's global record.
#pragma once

#include "zolv_types.h"

#include <cstddef>

namespace ZOLV {

// Statistics of one space, returned by value.
struct mallinfo_record {
  size_t arena;    // bytes in chunks, the top and the end reserve included
  size_t ordblks;  // free chunks, the top counted as one
  size_t smblks;   // 0
  size_t hblks;    // 0
  size_t hblkhd;   // bytes of the space not in chunks
  size_t usmblks;  // maximum footprint
  size_t fsmblks;  // 0
  size_t uordblks; // bytes in use
  size_t fordblks; // free bytes
  size_t keepcost; // size of the top
};

// The space handle is the address of the space's state record, inside the region.
ZOLV_EXPORT void* create_mspace_with_base(void* base, size_t capacity, int locked);
ZOLV_EXPORT void* mspace_malloc(void* space, size_t bytes);
ZOLV_EXPORT void mspace_free(void* space, void* block);
ZOLV_EXPORT void* mspace_realloc(void* space, void* block, size_t bytes);
ZOLV_EXPORT void* mspace_memalign(void* space, size_t alignment, size_t bytes);
ZOLV_EXPORT void* mspace_calloc(void* space, size_t count, size_t elementSize);
ZOLV_EXPORT void** mspace_independent_calloc(void* space, size_t count, size_t elementSize, void** array);
ZOLV_EXPORT void** mspace_independent_comalloc(void* space, size_t count, size_t* sizes, void** array);
ZOLV_EXPORT int mspace_trim(void* space, size_t pad);
ZOLV_EXPORT size_t mspace_footprint(void* space);
ZOLV_EXPORT size_t mspace_max_footprint(void* space);
ZOLV_EXPORT mallinfo_record mspace_mallinfo(void* space);
ZOLV_EXPORT int mspace_mallopt(int option, int value);

} // namespace ZOLV

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
static_assert(sizeof(ZOLV::mallinfo_record) == 40);
#endif
