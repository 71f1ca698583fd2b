// Memory pool: callback, region and bitmap back ends, thread-slot and
// memory-type accounting, the failure report, the C entry points and the
// shared-allocation holder.
#include "zolv_memory.h"

#include "zolv_dsp.h"
#include "zolv_mspace.h"
#include "zolv_os.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace ZOLV {

namespace {

constexpr const char* kCallSiteFile = "../src/zolv_memory";
constexpr int kLineBitmapAlloc = 286;
constexpr int kLineBitmapRelease = 343;
constexpr int kLineHeaderRecord = 692;

constexpr int kHeaderBytes = static_cast<int>(sizeof(BlockHeader));
// The host reads the failure report's text as a 256-byte buffer.
constexpr size_t kFailureTextBytes = 256;
constexpr int kBitsPerGroup = 32;

MemPool* globalPool() {
  return gGlobal != nullptr ? gGlobal->memPool : nullptr;
}

// ---- Entering the pool ----

// The lock is created on first use, unguarded: the owner makes the first call
// before the pool is shared.
ZOLV_RESULT enterPool(MemPool& pool) {
  if (pool.lock == nullptr) {
    ZOLV_RESULT result = ZOLV_OS_CriticalSection_Create(&pool.lock, true);
    if (result != RESULT_OK) {
      return result;
    }
  }
  ZOLV_OS_CriticalSection_Enter(pool.lock);
  return RESULT_OK;
}

ZOLV_RESULT leavePool(MemPool& pool) {
  return ZOLV_OS_CriticalSection_Leave(pool.lock);
}

// In callback mode the callbacks see the masked type and so does the counting.
// Every operation decides the same way, so a block always comes off the
// counter it was put on, whatever the mask holds.
unsigned int countedType(const MemPool& pool, unsigned int memtype) {
  return pool.allocCallback != nullptr ? memtype & gGlobal->memTypeMask : memtype;
}

BlockHeader* headerOf(const MemPool& pool, void* block) {
  if (pool.bitmapMode) {
    return static_cast<BlockHeader*>(block);
  }
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - kHeaderBytes);
}

// ---- Accounting ----

int lookUpThreadSlot(MemPool& pool) {
  unsigned int id = 0;
  ZOLV_OS_Thread_GetCurrentID(&id);
  for (int slot = 1; slot <= MEMPOOL_THREAD_SLOTS; ++slot) {
    if (pool.threadIds[slot] == id) {
      return slot;
    }
    if (pool.threadIds[slot] == 0) {
      pool.threadIds[slot] = id;
      pool.usage[slot] = 0;
      return slot;
    }
  }
  return MEMPOOL_OVERFLOW_SLOT;
}

// Block products are 32-bit words in the host's record; they wrap, never trap.
int32_t wrappingProduct(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

void countNewBlock(MemPool& pool, BlockHeader* header, int size, int blocks, int slot, bool apart) {
  header->size = size;
  header->blocks = blocks;
  header->threadSlot = slot;
  const uint32_t bytes = static_cast<uint32_t>(size);
  if (apart) {
    pool.apartUsage += bytes;
    if (pool.apartUsage > pool.apartPeak) {
      pool.apartPeak = pool.apartUsage;
    }
  } else {
    pool.usage[0] += bytes;
    pool.usage[slot] += bytes;
    if (pool.usage[0] > pool.usagePeak) {
      pool.usagePeak = pool.usage[0];
    }
  }
  pool.blocksInUse += blocks;
  if (pool.blocksInUse > pool.blocksInUsePeak) {
    pool.blocksInUsePeak = pool.blocksInUse;
    pool.peakBlockBytes = wrappingProduct(pool.blocksInUse, pool.blockSize);
    pool.peakOverhead = static_cast<int32_t>(static_cast<uint32_t>(pool.peakBlockBytes) - pool.usagePeak);
  }
}

// sign = -1 takes a block off the counters, +1 puts it back as it was.
void adjustBlockCounters(MemPool& pool, const BlockHeader* header, bool apart, int sign) {
  const uint32_t bytes = static_cast<uint32_t>(header->size) * static_cast<uint32_t>(sign);
  if (apart) {
    pool.apartUsage += bytes;
  } else {
    pool.usage[0] += bytes;
    // A header that was released already (slot 0) or overwritten must not
    // steer the write outside the table.
    if (header->threadSlot >= 1 && header->threadSlot <= MEMPOOL_OVERFLOW_SLOT) {
      pool.usage[header->threadSlot] += bytes;
    }
  }
  pool.blocksInUse += header->blocks * sign;
}

// Called with the pool's lock already left.
void reportFailure(int size, const char* file, int line) {
  if (gGlobal == nullptr || gGlobal->hostCallback == nullptr) {
    return;
  }
  char text[kFailureTextBytes];
  std::snprintf(text, sizeof text, "%s (%d)", file != nullptr ? file : "", line);
  gGlobal->hostCallback(0, HOST_CALLBACK_ALLOC_FAILED, reinterpret_cast<uintptr_t>(text),
                        static_cast<uintptr_t>(static_cast<uint32_t>(size)));
}

// ---- Bitmap steps ----

bool blockInUse(const MemPool& pool, int k) {
  return (pool.bitmap[k >> 3] >> (k & 7)) & 1;
}

void markBlock(MemPool& pool, int k, bool inUse) {
  const uint8_t bit = static_cast<uint8_t>(1u << (k & 7));
  if (inUse) {
    pool.bitmap[k >> 3] |= bit;
  } else {
    pool.bitmap[k >> 3] &= static_cast<uint8_t>(~bit);
  }
}

bool groupFull(const MemPool& pool, int k) {
  uint32_t group;
  std::memcpy(&group, pool.bitmap + (k >> 3), sizeof group);
  return group == 0xFFFFFFFFu;
}

// Whole blocks for size; false when no run of the pool could ever hold it.
bool blocksForSize(const MemPool& pool, int size, int* blocks) {
  if (size < 0) {
    return false;
  }
  const int64_t count = (static_cast<int64_t>(size) + pool.blockSize - 1) / pool.blockSize;
  if (count > pool.blockCount) {
    return false;
  }
  *blocks = static_cast<int>(count);
  return true;
}

BlockHeader* bitmapAlloc(MemPool& pool, int size, int* blocksOut) {
  int blocks = 0;
  if (!blocksForSize(pool, size, &blocks)) {
    return nullptr;
  }
  const int first = pool.findFreeBlocks(pool.searchHint, pool.blockCount, blocks);
  if (first < 0) {
    return nullptr;
  }
  pool.set(first, 1, blocks);
  MemPool* global = globalPool();
  auto* record =
      global != nullptr
          ? static_cast<BlockHeader*>(global->alloc(kHeaderBytes, kCallSiteFile, kLineHeaderRecord, 0, false))
          : nullptr;
  if (record == nullptr) {
    // Without a handle nobody could ever release the run.
    pool.set(first, 0, blocks);
    return nullptr;
  }
  record->blockIndex = first;
  *blocksOut = blocks;
  return record;
}

// Nothing in the managed range is copied: a moved run holds what it held.
bool bitmapRealloc(MemPool& pool, BlockHeader* record, int size, int* blocksOut) {
  int blocks = 0;
  if (!blocksForSize(pool, size, &blocks)) {
    return false;
  }
  pool.set(record->blockIndex, 0, record->blocks);
  // The end is only a bound: clamped, it cannot overflow in a pool of nearly INT_MAX blocks.
  const int end = static_cast<int>(
      std::min<int64_t>(static_cast<int64_t>(record->blockIndex) + blocks, std::numeric_limits<int>::max()));
  if (pool.findFreeBlocks(record->blockIndex, end, blocks) >= 0) {
    pool.set(record->blockIndex, 1, blocks);
  } else {
    const int first = pool.findFreeBlocks(pool.searchHint, pool.blockCount, blocks);
    if (first < 0) {
      pool.set(record->blockIndex, 1, record->blocks);
      return false;
    }
    pool.set(first, 1, blocks);
    record->blockIndex = first;
  }
  *blocksOut = blocks;
  return true;
}

// Zeroes what every mode counts: blocks in use and their peak, the usage
// peak, and the per-thread usage with the threads that own its slots.
void clearUsage(MemPool& pool) {
  pool.blocksInUse = 0;
  pool.blocksInUsePeak = 0;
  pool.usagePeak = 0;
  std::fill(std::begin(pool.usage), std::end(pool.usage), 0u);
  std::fill(std::begin(pool.threadIds), std::end(pool.threadIds), 0u);
}

} // namespace

// ---- Default callbacks ----

void* Memory_DefaultMalloc(unsigned int size, unsigned int) {
  return ZOLV_OS_Memory_Alloc(static_cast<int>(size));
}

void* Memory_DefaultRealloc(void* block, unsigned int size, unsigned int) {
  return ZOLV_OS_Memory_Realloc(block, static_cast<int>(size));
}

void Memory_DefaultFree(void* block, unsigned int) {
  ZOLV_OS_Memory_Free(block);
}

// ---- Set-up and close ----

MemPool::MemPool()
    : bitmap(nullptr), base(nullptr), bitmapMode(false), totalSize(0), blockCount(0), blocksInUse(0),
      blocksInUsePeak(0), usage{}, threadIds{}, usagePeak(0), apartPeak(0), apartUsage(0), peakBlockBytes(0),
      peakOverhead(0), searchHint(0), allocCallback(Memory_DefaultMalloc),
      reallocCallback(Memory_DefaultRealloc), freeCallback(Memory_DefaultFree), region(nullptr),
      lock(nullptr), blockSize(0) {}

MemPool::~MemPool() {
  close();
}

ZOLV_RESULT MemPool::init(void* memory, int length, int granularity) {
  if (memory == nullptr || length == 0) {
    return RESULT_NO_RESOURCES;
  }
  // The region allocator keeps its parameters in the global record.
  if (gGlobal == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  close();
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t start = (address + 255) & ~static_cast<uintptr_t>(255);
  const intptr_t available = static_cast<intptr_t>(address - start) + length;
  // A block that ends before the next multiple of 256 has nothing left.
  if (available <= 0) {
    return RESULT_NO_RESOURCES;
  }
  const size_t usable =
      static_cast<size_t>(available) & static_cast<size_t>(-static_cast<intptr_t>(granularity));
  region = create_mspace_with_base(reinterpret_cast<void*>(start), usable, 0);
  if (region == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  clearUsage(*this);
  apartPeak = 0;
  apartUsage = 0;
  peakBlockBytes = 0;
  peakOverhead = 0;
  searchHint = 0;
  return ZOLV_OS_CriticalSection_Create(&lock, true);
}

ZOLV_RESULT MemPool::initCustom(void* memory, int length, int newBlockSize) {
  if (length <= 0) {
    return RESULT_NO_RESOURCES;
  }
  if (newBlockSize <= 0) {
    return RESULT_INVALID_ARGUMENT;
  }
  close();
  blockSize = newBlockSize;
  // Whole blocks only, so that every run lies inside the range.
  const int count = (length / newBlockSize) & ~3;
  // Rounded up to whole bytes in 64 bits: a count near INT_MAX has no room for the 7.
  const int bitmapBytes = static_cast<int>((static_cast<int64_t>(count) + 7) / 8);
  MemPool* global = globalPool();
  bitmap = global != nullptr
               ? static_cast<uint8_t*>(global->alloc(bitmapBytes, kCallSiteFile, kLineBitmapAlloc, 0, false))
               : nullptr;
  if (bitmap == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  blockCount = count;
  totalSize = count * newBlockSize;
  base = memory;
  set(0, 0, blockCount);
  clearUsage(*this);
  peakBlockBytes = 0;
  peakOverhead = 0;
  bitmapMode = true;
  searchHint = 0;
  allocCallback = nullptr;
  reallocCallback = nullptr;
  freeCallback = nullptr;
  return ZOLV_OS_CriticalSection_Create(&lock, false);
}

void MemPool::close() {
  if (bitmapMode && bitmap != nullptr) {
    if (MemPool* global = globalPool()) {
      global->free(bitmap, kCallSiteFile, kLineBitmapRelease, 0);
    }
  }
  bitmap = nullptr;
  base = nullptr;
  totalSize = 0;
  blockCount = 0;
  clearUsage(*this);
  allocCallback = Memory_DefaultMalloc;
  reallocCallback = Memory_DefaultRealloc;
  freeCallback = Memory_DefaultFree;
  bitmapMode = false;
  if (lock != nullptr) {
    // A bitmap pool whose own lock could not be made runs on the memory lock,
    // so the lock itself says how it was created.
    ZOLV_OS_CriticalSection_Free(lock, lock == &gMemoryCrit);
    lock = nullptr;
  }
}

// ---- Allocation ----

void* MemPool::alloc(int size, const char* file, int line, unsigned int memtype, bool clear) {
  if (gGlobal == nullptr || enterPool(*this) != RESULT_OK) {
    return nullptr;
  }
  BlockHeader* header = nullptr;
  int blocks = 0;
  const unsigned int type = countedType(*this, memtype);
  if (size >= 0) {
    const size_t backEndSize = static_cast<size_t>(size) + kHeaderBytes;
    if (allocCallback != nullptr) {
      header = static_cast<BlockHeader*>(allocCallback(static_cast<unsigned int>(backEndSize), type));
    } else if (!bitmapMode) {
      header = region != nullptr ? static_cast<BlockHeader*>(mspace_malloc(region, backEndSize)) : nullptr;
    } else {
      header = bitmapAlloc(*this, size, &blocks);
    }
  }
  if (header == nullptr) {
    leavePool(*this);
    reportFailure(size, file, line);
    return nullptr;
  }
  const int slot = lookUpThreadSlot(*this);
  countNewBlock(*this, header, size, blocks, slot, (type & MEMTYPE_APART) != 0);
  void* result = header;
  if (!bitmapMode) {
    result = header + 1;
    if (clear) {
      std::memset(result, 0, static_cast<size_t>(size));
    }
  }
  leavePool(*this);
  return result;
}

void* MemPool::calloc(int size, const char* file, int line, unsigned int memtype) {
  return alloc(size, file, line, memtype, true);
}

void* MemPool::realloc(void* block, int size, const char* file, int line, unsigned int memtype) {
  if (block == nullptr) {
    return alloc(size, file, line, memtype, false);
  }
  if (gGlobal == nullptr || enterPool(*this) != RESULT_OK) {
    return nullptr;
  }
  BlockHeader* header = headerOf(*this, block);
  const unsigned int type = countedType(*this, memtype);
  const bool apart = (type & MEMTYPE_APART) != 0;
  adjustBlockCounters(*this, header, apart, -1);

  BlockHeader* newHeader = nullptr;
  int blocks = 0;
  if (size >= 0) {
    const size_t backEndSize = static_cast<size_t>(size) + kHeaderBytes;
    if (reallocCallback != nullptr) {
      newHeader =
          static_cast<BlockHeader*>(reallocCallback(header, static_cast<unsigned int>(backEndSize), type));
    } else if (!bitmapMode) {
      newHeader = region != nullptr ? static_cast<BlockHeader*>(mspace_realloc(region, header, backEndSize))
                                    : nullptr;
    } else if (bitmapRealloc(*this, header, size, &blocks)) {
      newHeader = header;
    }
  }
  if (newHeader == nullptr) {
    adjustBlockCounters(*this, header, apart, +1);
    leavePool(*this);
    reportFailure(size, file, line);
    return nullptr;
  }
  const int slot = lookUpThreadSlot(*this);
  countNewBlock(*this, newHeader, size, blocks, slot, apart);
  void* result = bitmapMode ? static_cast<void*>(newHeader) : static_cast<void*>(newHeader + 1);
  leavePool(*this);
  return result;
}

ZOLV_RESULT MemPool::free(void* block, const char*, int, unsigned int memtype) {
  if (block == nullptr || gGlobal == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  ZOLV_RESULT result = enterPool(*this);
  if (result != RESULT_OK) {
    return result;
  }
  BlockHeader* header = headerOf(*this, block);
  const unsigned int type = countedType(*this, memtype);
  adjustBlockCounters(*this, header, (type & MEMTYPE_APART) != 0, -1);
  header->threadSlot = 0;
  bool releaseRecord = false;
  if (freeCallback != nullptr) {
    freeCallback(header, memtype & gGlobal->memTypeMask);
  } else if (bitmapMode) {
    set(header->blockIndex, 0, header->blocks);
    releaseRecord = true;
  } else {
    mspace_free(region, header);
  }
  result = leavePool(*this);
  if (releaseRecord) {
    // Entered only after this pool's lock is left: the global pool's lock is
    // never held while a bitmap pool's lock is taken.
    MemPool* global = globalPool();
    return global != nullptr ? global->free(header, kCallSiteFile, kLineHeaderRecord, 0)
                             : RESULT_INVALID_ARGUMENT;
  }
  return result;
}

int MemPool::getSize(void* block, const char*, int) {
  if (block == nullptr) {
    return 0;
  }
  return headerOf(*this, block)->size;
}

// ---- Bitmap ----

void MemPool::set(int first, int value, int count) {
  if (first < 0 || count < 0) {
    return;
  }
  const bool inUse = value != 0;
  int k = first;
  const int lead = (first % kBitsPerGroup == 0) ? 0 : std::min(kBitsPerGroup - first % kBitsPerGroup, count);
  for (int i = 0; i < lead; ++i) {
    markBlock(*this, k++, inUse);
  }
  const int rest = count - lead;
  const int wholeBytes = rest / 8;
  std::memset(bitmap + (k >> 3), inUse ? 0xFF : 0x00, static_cast<size_t>(wholeBytes));
  k += wholeBytes * 8;
  for (int i = 0; i < rest % 8; ++i) {
    markBlock(*this, k++, inUse);
  }

  if (inUse) {
    if (first == searchHint) {
      searchHint = first + count;
    }
    if (searchHint < blockCount && blockInUse(*this, searchHint)) {
      const int next = findFreeBlocks(searchHint, blockCount, 1);
      searchHint = next < 0 ? blockCount : next;
    }
  } else if (first < searchHint) {
    searchHint = first;
  }
}

int MemPool::findFreeBlocks(int first, int end, int count) {
  if (first < 0) {
    return -1;
  }
  int run = 0;
  int k = first;
  while (run < count && k < end) {
    if (k >= blockCount) {
      return -1;
    }
    if (blockInUse(*this, k)) {
      run = 0;
    } else {
      ++run;
    }
    // k is below blockCount here, so the subtraction cannot overflow where a sum could.
    if (k % kBitsPerGroup == 0 && blockCount - k >= kBitsPerGroup && groupFull(*this, k)) {
      k += kBitsPerGroup;
    } else {
      ++k;
    }
  }
  return run == count ? k - run : -1;
}

// ---- Shared allocation ----

void* MemSingleton::alloc(int size, const char* file, int line) {
  if (useCount == 0) {
    MemPool* global = globalPool();
    data = global != nullptr ? global->alloc(size, file, line, 0, false) : nullptr;
  }
  ++useCount;
  return data;
}

void MemSingleton::free(const char* file, int line) {
  if (useCount != 0) {
    --useCount;
  }
  if (useCount == 0 && data != nullptr) {
    if (MemPool* global = globalPool()) {
      global->free(data, file, line, 0);
    }
    data = nullptr;
  }
}

} // namespace ZOLV

// ---- C entry points ----

extern "C" {

void* ZOLV_Memory_allocC(int size, const char* file, int line) {
  ZOLV::MemPool* global = ZOLV::globalPool();
  return global != nullptr ? global->alloc(size, file, line, 0, false) : nullptr;
}

void* ZOLV_Memory_callocC(int size, const char* file, int line) {
  ZOLV::MemPool* global = ZOLV::globalPool();
  return global != nullptr ? global->calloc(size, file, line, 0) : nullptr;
}

void* ZOLV_Memory_reallocC(void* block, int size, const char* file, int line) {
  ZOLV::MemPool* global = ZOLV::globalPool();
  return global != nullptr ? global->realloc(block, size, file, line, 0) : nullptr;
}

ZOLV_RESULT ZOLV_Memory_freeC(void* block, const char* file, int line) {
  ZOLV::MemPool* global = ZOLV::globalPool();
  return global != nullptr ? global->free(block, file, line, 0) : RESULT_INVALID_ARGUMENT;
}

} // extern "C"
