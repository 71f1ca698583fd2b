// Region allocator internals: the chunk and state layouts and the constants
// derived from the pointer width. Shared by the allocator and by test-only
// code that walks a space; nothing here is exported.
#pragma once

#include "zolv_types.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ZOLV::mspace_layout {

// Every size, address and bit map of a space is one pointer-wide word.
inline constexpr size_t kWord = sizeof(size_t);
inline constexpr size_t kWordBits = kWord * 8;
inline constexpr size_t kMaxWord = ~size_t{0};

// Chunks are aligned to two words, so blocks (two words past their chunk)
// meet the platform's fundamental alignment on both word sizes.
inline constexpr size_t kChunkAlign = 2 * kWord;
inline constexpr size_t kAlignMask = kChunkAlign - 1;

// Head bits: bit 0 says the chunk before is in use, bit 1 that this one is;
// bit 2 is reserved and always masked off with them.
inline constexpr size_t kPrevInUse = 1;
inline constexpr size_t kInUse = 2;
inline constexpr size_t kBothInUse = kPrevInUse | kInUse;
inline constexpr size_t kFlagBits = 7;

// One layout for every chunk; a small free chunk uses only the first four
// words, a tree chunk all eight.
struct Chunk {
  size_t prevFoot; // size of the chunk before, when that one is free
  size_t head;     // size | flag bits
  Chunk* fd;
  Chunk* bk;
  Chunk* child[2];
  Chunk* parent; // trie parent; the root slot for a root; null for a ring member
  size_t index;  // tree bin
};

// An in-use chunk lends its successor's first word to its payload.
inline constexpr size_t kOverhead = kWord;
inline constexpr size_t kBlockOffset = offsetof(Chunk, fd);
inline constexpr size_t kMinChunk = (offsetof(Chunk, child) + kAlignMask) & ~kAlignMask;
// Requests below this need the minimum chunk.
inline constexpr size_t kMinRequest = kMinChunk - kOverhead - 1;
// Requests from here on would wrap the chunk-size arithmetic.
inline constexpr size_t kMaxRequest = (~kMinChunk + 1) << 2;

inline constexpr size_t kSmallBinCount = 32;
inline constexpr size_t kSmallBinShift = 3;
inline constexpr size_t kTreeBinCount = 32;
inline constexpr size_t kTreeBinShift = 8;
inline constexpr size_t kMinLargeSize = size_t{1} << kTreeBinShift;
inline constexpr size_t kMaxSmallSize = kMinLargeSize - 1;
inline constexpr size_t kMaxSmallRequest = kMaxSmallSize - kAlignMask - kOverhead;

static_assert(sizeof(Chunk) <= kMinLargeSize, "a tree chunk must fit the smallest tree size");
static_assert((kSmallBinCount - 1) << kSmallBinShift <= kMaxSmallSize);

// Chunk size needed for a request below kMaxRequest.
constexpr size_t padRequest(size_t bytes) {
  return (bytes + kOverhead + kAlignMask) & ~kAlignMask;
}
constexpr size_t requestToSize(size_t bytes) {
  return bytes < kMinRequest ? kMinChunk : padRequest(bytes);
}

struct Segment {
  char* base;
  size_t size;
  Segment* next;
  size_t flags;
};

inline constexpr size_t kSegmentFlags = 8;

struct RegionState {
  size_t smallMap;
  size_t treeMap;
  size_t victimSize;
  size_t topSize;
  char* leastAddr;
  Chunk* victim;
  Chunk* top;
  size_t trimCheck;
  size_t magic;
  // Two spare words, then one (forward, backward) pair per small bin; seen as
  // a chunk two words before the pair, a head links like any free chunk.
  Chunk* smallBins[(kSmallBinCount + 1) * 2];
  Chunk* treeBins[kTreeBinCount];
  size_t footprint;
  size_t maxFootprint;
  size_t flags;
  Segment seg;
};

inline constexpr size_t kStateChunkSize = padRequest(sizeof(RegionState));
// Kept free after the top: room for a segment record and a closing chunk.
inline constexpr size_t kTopFootSize = padRequest(sizeof(Segment)) + kMinChunk;
inline constexpr size_t kMinCapacity = kStateChunkSize + kTopFootSize;

// Flag ORed into every space's flags.
inline constexpr size_t kSpaceFlag = 4;

constexpr size_t chunkSize(const Chunk* p) {
  return p->head & ~kFlagBits;
}
// Address arithmetic and comparisons go through words: the tests that catch
// a bad block rely on wrap-around, which pointer arithmetic does not promise.
inline uintptr_t addressOf(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}
inline Chunk* chunkAt(const void* p, size_t offset) {
  return reinterpret_cast<Chunk*>(addressOf(p) + offset);
}
inline Chunk* blockToChunk(const void* block) {
  return reinterpret_cast<Chunk*>(addressOf(block) - kBlockOffset);
}
inline void* chunkToBlock(const Chunk* p) {
  return const_cast<char*>(reinterpret_cast<const char*>(p)) + kBlockOffset;
}
// The first chunk of a region starts at its first chunk-aligned address.
inline size_t alignGap(const void* base) {
  return (kChunkAlign - (reinterpret_cast<uintptr_t>(base) & kAlignMask)) & kAlignMask;
}
inline Chunk* smallBinHead(RegionState* m, size_t i) {
  return reinterpret_cast<Chunk*>(&m->smallBins[i * 2]);
}
// Word offset of the bit that first branches a trie of bin i.
constexpr size_t treeShift(size_t i) {
  return i == kTreeBinCount - 1 ? 0 : kWordBits - 1 - ((i >> 1) + kTreeBinShift - 2);
}
constexpr size_t treeIndex(size_t size) {
  size_t x = size >> kTreeBinShift;
  if (x == 0) {
    return 0;
  }
  if (x > 0xFFFF) {
    return kTreeBinCount - 1;
  }
  // Counted on the word itself: long is narrower than size_t on LLP64 targets.
  size_t k = kWordBits - 1 - static_cast<size_t>(std::countl_zero(x));
  return (k << 1) + ((size >> (k + (kTreeBinShift - 1))) & 1);
}
// Index of the lowest set bit of a nonzero bin map.
constexpr size_t lowestBitIndex(size_t bits) {
  return static_cast<size_t>(std::countr_zero(bits));
}

} // namespace ZOLV::mspace_layout

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
static_assert(ZOLV::mspace_layout::kChunkAlign == 8);
static_assert(ZOLV::mspace_layout::kOverhead == 4);
static_assert(ZOLV::mspace_layout::kMinChunk == 16);
static_assert(ZOLV::mspace_layout::kMinRequest == 11);
static_assert(ZOLV::mspace_layout::kMaxRequest == 0xFFFFFFC0u);
static_assert(ZOLV::mspace_layout::kMaxSmallRequest == 244);
static_assert(sizeof(ZOLV::mspace_layout::RegionState) == 456);
static_assert(ZOLV::mspace_layout::kStateChunkSize == 464);
static_assert(ZOLV::mspace_layout::kTopFootSize == 40);
static_assert(ZOLV::mspace_layout::kMinCapacity == 504);
static_assert(ZOLV::mspace_layout::treeShift(0) == 25);
static_assert(ZOLV::mspace_layout::treeIndex(256) == 0 && ZOLV::mspace_layout::treeIndex(384) == 1);
static_assert(ZOLV::mspace_layout::treeIndex(0x800000) == 30 &&
              ZOLV::mspace_layout::treeIndex(12582912) == 31);
static_assert(ZOLV::mspace_layout::treeIndex(12582911) == 30);
#endif
