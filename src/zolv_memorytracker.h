// An accumulator of memory use by category, filled in by units' memory-used
// callbacks and read by the host. No lock: a caller sharing one between
// threads provides its own exclusion.
#pragma once

#include "zolv_types.h"

namespace ZOLV {

inline constexpr int MEMORY_CATEGORY_COUNT = 48;
inline constexpr int MEMORY_CATEGORY_LOW_COUNT =
    22;                                         // categories of the first mask; the rest are the second's
inline constexpr int MEMORY_CATEGORY_UNIT = 14; // where a unit reports its instance

class MemoryTracker {
public:
  // All arithmetic is unsigned 32-bit and wraps.
  unsigned int counters[MEMORY_CATEGORY_COUNT];

  ZOLV_EXPORT MemoryTracker();
  ZOLV_EXPORT void clear();
  // category must lie from 0 to 47; a null tracker is ignored.
  ZOLV_EXPORT void add(int category, unsigned int amount);
  ZOLV_EXPORT unsigned int get(int category);
  ZOLV_EXPORT unsigned int getTotal();
  // Bits 0 to 21 of lowBits select categories 0 to 21, bits 0 to 25 of
  // highBits categories 22 to 47; other bits are ignored.
  ZOLV_EXPORT unsigned int getMemUsedFromBits(unsigned int lowBits, unsigned int highBits);
  ZOLV_EXPORT void test();
};

} // namespace ZOLV

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
static_assert(sizeof(ZOLV::MemoryTracker) == 192);
#endif
