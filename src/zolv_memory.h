// The engine's memory pool, its default callbacks, the C entry points that
// send allocations to the global pool, and a shared-allocation holder.
//
// A pool serves blocks from one of three back ends:
//   callback mode: allocCallback / reallocCallback / freeCallback (a new or
//                  closed pool holds the default callbacks, on the platform heap);
//   region mode:   a region allocator space that init builds in the caller's
//                  memory, used once the owner empties the callback fields;
//   bitmap mode:   fixed-size blocks over a caller-supplied range (initCustom).
// Every block carries a 16-byte BlockHeader from which the pool keeps its
// statistics. The global pool (gGlobal->memPool) is the host's object, so the
// field order and widths of MemPool are shared with the host.
#pragma once

#include "zolv_os.h"
#include "zolv_types.h"

#include <cstddef>
#include <cstdint>

namespace ZOLV {

// The one memory-type bit the pool looks at: such blocks are counted in
// apartUsage / apartPeak instead of usage.
inline constexpr unsigned int MEMTYPE_APART = 0x00400000;

// usage[1..31] and threadIds[1..31] belong to thread slots 1 to 31; slot 32
// collects the threads that found no free slot.
inline constexpr int MEMPOOL_THREAD_SLOTS = 31;
inline constexpr int MEMPOOL_OVERFLOW_SLOT = 32;

struct BlockHeader {
  int32_t size;       // bytes the caller asked for
  int32_t blocks;     // bitmap blocks occupied; 0 outside bitmap mode
  int32_t blockIndex; // first bitmap block (bitmap mode only)
  int32_t threadSlot; // 1 to 32: the slot whose counter holds size; 0 once released
};

using MEMORY_ALLOC_CALLBACK = void* (*)(unsigned int size, unsigned int memtype);
using MEMORY_REALLOC_CALLBACK = void* (*)(void* block, unsigned int size, unsigned int memtype);
using MEMORY_FREE_CALLBACK = void (*)(void* block, unsigned int memtype);

// The default callbacks: the platform heap. They ignore the memory type.
ZOLV_EXPORT void* Memory_DefaultMalloc(unsigned int size, unsigned int memtype);
ZOLV_EXPORT void* Memory_DefaultRealloc(void* block, unsigned int size, unsigned int memtype);
ZOLV_EXPORT void Memory_DefaultFree(void* block, unsigned int memtype);

class MemPool {
public:
  // Callback mode with the default callbacks, everything else zero.
  ZOLV_EXPORT MemPool();
  ZOLV_EXPORT ~MemPool();
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // Region mode over memory (start rounded up to 256, usable length cut down
  // to a multiple of granularity). 44 for null memory, length 0 or a length
  // the region allocator refuses; 37 while gGlobal is null; otherwise the
  // result of creating the memory lock. Empty the callback fields afterwards
  // for the region to serve the pool.
  ZOLV_EXPORT ZOLV_RESULT init(void* memory, int length, int granularity);
  // Bitmap mode: length / blockSize whole blocks, cut down to a multiple of 4.
  // 44 for a length of 0 or less, 37 for a block size of 0 or less (both leave
  // the pool as it was), 44 when the global pool has no bitmap to give (the
  // pool is then closed), otherwise the result of creating the pool's own lock.
  ZOLV_EXPORT ZOLV_RESULT initCustom(void* memory, int length, int blockSize);
  // Back to callback mode with the default callbacks. Takes no lock; releases
  // no block still handed out; keeps the apart figures.
  ZOLV_EXPORT void close();

  // file and line name the call site; they only feed the failure report.
  // The first of these calls creates the pool's lock unguarded, so the owner
  // makes it before the pool is shared between threads.
  ZOLV_EXPORT void* alloc(int size, const char* file, int line, unsigned int memtype, bool clear);
  ZOLV_EXPORT void* calloc(int size, const char* file, int line, unsigned int memtype);
  // A null block allocates. On failure the block and every counter stay as they were.
  ZOLV_EXPORT void* realloc(void* block, int size, const char* file, int line, unsigned int memtype);
  // 37 for a null block or while gGlobal is null; otherwise the result of
  // leaving the lock (in bitmap mode: of releasing the header record).
  ZOLV_EXPORT ZOLV_RESULT free(void* block, const char* file, int line, unsigned int memtype);
  // The size asked for; 0 for a null block. Takes no lock.
  ZOLV_EXPORT int getSize(void* block, const char* file, int line);

  // Bitmap mode, under the pool's lock (or before the pool is shared).
  // Marks count blocks from first in use (value nonzero) or free.
  ZOLV_EXPORT void set(int first, int value, int count);
  // The lowest run of count free blocks in [first, end), or -1.
  ZOLV_EXPORT int findFreeBlocks(int first, int end, int count);

  uint8_t* bitmap;
  void* base;
  bool bitmapMode;
  int32_t totalSize;
  int32_t blockCount;
  int32_t blocksInUse;
  int32_t blocksInUsePeak;
  uint32_t usage[MEMPOOL_OVERFLOW_SLOT + 1];
  uint32_t threadIds[MEMPOOL_OVERFLOW_SLOT];
  uint32_t usagePeak;
  uint32_t apartPeak;
  uint32_t apartUsage;
  int32_t peakBlockBytes;
  int32_t peakOverhead;
  int32_t searchHint;
  MEMORY_ALLOC_CALLBACK allocCallback;
  MEMORY_REALLOC_CALLBACK reallocCallback;
  MEMORY_FREE_CALLBACK freeCallback;
  void* region;
  ZOLV_OS_CRITICALSECTION* lock;
  int32_t blockSize;
};

// Lets several holders share one allocation from the global pool. Starts
// empty in static storage or cleared memory; takes no lock.
struct MemSingleton {
  // The first holder allocates; later holders get the same block, whatever size they ask for.
  ZOLV_EXPORT void* alloc(int size, const char* file, int line);
  // The last holder releases the block.
  ZOLV_EXPORT void free(const char* file, int line);

  void* data;
  int32_t useCount;
};

} // namespace ZOLV

// Allocations on the global pool with memory type 0; null or 37 while gGlobal
// names no global pool.
extern "C" {
ZOLV_EXPORT void* ZOLV_Memory_allocC(int size, const char* file, int line);
ZOLV_EXPORT void* ZOLV_Memory_callocC(int size, const char* file, int line);
ZOLV_EXPORT void* ZOLV_Memory_reallocC(void* block, int size, const char* file, int line);
ZOLV_EXPORT ZOLV_RESULT ZOLV_Memory_freeC(void* block, const char* file, int line);
}

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
static_assert(sizeof(ZOLV::BlockHeader) == 16);
static_assert(offsetof(ZOLV::BlockHeader, size) == 0);
static_assert(offsetof(ZOLV::BlockHeader, blocks) == 4);
static_assert(offsetof(ZOLV::BlockHeader, blockIndex) == 8);
static_assert(offsetof(ZOLV::BlockHeader, threadSlot) == 12);

static_assert(offsetof(ZOLV::MemPool, bitmap) == 0);
static_assert(offsetof(ZOLV::MemPool, base) == 4);
static_assert(offsetof(ZOLV::MemPool, bitmapMode) == 8);
static_assert(offsetof(ZOLV::MemPool, totalSize) == 12);
static_assert(offsetof(ZOLV::MemPool, blockCount) == 16);
static_assert(offsetof(ZOLV::MemPool, blocksInUse) == 20);
static_assert(offsetof(ZOLV::MemPool, blocksInUsePeak) == 24);
static_assert(offsetof(ZOLV::MemPool, usage) == 28);
static_assert(offsetof(ZOLV::MemPool, threadIds) == 160);
static_assert(offsetof(ZOLV::MemPool, usagePeak) == 288);
static_assert(offsetof(ZOLV::MemPool, apartPeak) == 292);
static_assert(offsetof(ZOLV::MemPool, apartUsage) == 296);
static_assert(offsetof(ZOLV::MemPool, peakBlockBytes) == 300);
static_assert(offsetof(ZOLV::MemPool, peakOverhead) == 304);
static_assert(offsetof(ZOLV::MemPool, searchHint) == 308);
static_assert(offsetof(ZOLV::MemPool, allocCallback) == 312);
static_assert(offsetof(ZOLV::MemPool, reallocCallback) == 316);
static_assert(offsetof(ZOLV::MemPool, freeCallback) == 320);
static_assert(offsetof(ZOLV::MemPool, region) == 324);
static_assert(offsetof(ZOLV::MemPool, lock) == 328);
static_assert(offsetof(ZOLV::MemPool, blockSize) == 332);
static_assert(sizeof(ZOLV::MemPool) == 336);

static_assert(offsetof(ZOLV::MemSingleton, data) == 0);
static_assert(offsetof(ZOLV::MemSingleton, useCount) == 4);
static_assert(sizeof(ZOLV::MemSingleton) == 8);
#endif
