#include "zolv_memorytracker.h"

#include "zolv_dsp.h"

namespace ZOLV {

MemoryTracker::MemoryTracker() {
  clear();
}

void MemoryTracker::clear() {
  for (unsigned int& counter : counters) {
    counter = 0;
  }
}

void MemoryTracker::add(int category, unsigned int amount) {
  // Hosts reach this through the exported symbol and may pass a null tracker.
  // The compiler may assume `this` is never null, so launder it first.
  MemoryTracker* self = this;
  asm("" : "+r"(self));
  if (self == nullptr) {
    return;
  }
  self->counters[category] += amount;
}

unsigned int MemoryTracker::get(int category) {
  return counters[category];
}

unsigned int MemoryTracker::getTotal() {
  unsigned int sum = 0;
  for (unsigned int counter : counters) {
    sum += counter;
  }
  return sum;
}

unsigned int MemoryTracker::getMemUsedFromBits(unsigned int lowBits, unsigned int highBits) {
  unsigned int sum = 0;
  for (int i = 0; i < MEMORY_CATEGORY_LOW_COUNT; ++i) {
    if (lowBits & (1u << i)) {
      sum += counters[i];
    }
  }
  for (int j = 0; j < MEMORY_CATEGORY_COUNT - MEMORY_CATEGORY_LOW_COUNT; ++j) {
    if (highBits & (1u << j)) {
      sum += counters[MEMORY_CATEGORY_LOW_COUNT + j];
    }
  }
  return sum;
}

void MemoryTracker::test() {}

ZOLV_RESULT DSPI::getMemoryUsedCallback(ZOLV_DSP_STATE* state, MemoryTracker* tracker) {
  // add ignores a null tracker; the test here only spares the call through null.
  if (tracker != nullptr) {
    tracker->add(MEMORY_CATEGORY_UNIT, fromState(state)->description.instanceSize);
  }
  return RESULT_OK;
}

} // namespace ZOLV
