// The memory tracker: counters per category, totals, the two category masks.
#include "zolv_host.h"
#include "zolv_memorytracker.h"

#include <gtest/gtest.h>

namespace {

using ZOLV::MemoryTracker;

TEST(MemoryTracker, NewAndClearedTrackersReadZero) {
  MemoryTracker tracker;
  auto expectAllZero = [&] {
    for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
      EXPECT_EQ(tracker.get(c), 0u) << c;
    }
    EXPECT_EQ(tracker.getTotal(), 0u);
    EXPECT_EQ(tracker.getMemUsedFromBits(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
  };
  expectAllZero();
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    tracker.add(c, 1000u + unsigned(c));
  }
  tracker.clear();
  expectAllZero();
}

// Two amounts per category, so that each category holds a sum of its own.
unsigned int first_amount(int category) {
  return 1u << (category % 20);
}
unsigned int second_amount(int category) {
  return unsigned(category);
}

// What the categories from first to last hold, from the amounts added.
unsigned int added_to(int first, int last) {
  unsigned int sum = 0;
  for (int c = first; c <= last; ++c) {
    sum += first_amount(c) + second_amount(c);
  }
  return sum;
}

TEST(MemoryTracker, MasksSelectCategories) {
  MemoryTracker tracker;
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    tracker.add(c, first_amount(c));
    tracker.add(c, second_amount(c));
  }
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    EXPECT_EQ(tracker.get(c), added_to(c, c)) << c;
  }
  EXPECT_EQ(tracker.getTotal(), added_to(0, 47));
  struct Case {
    const char* label;
    unsigned int low, high, expected;
  } cases[] = {
      {"everything", 0xFFFFFFFFu, 0xFFFFFFFFu, added_to(0, 47)},
      {"nothing", 0, 0, 0},
      {"the first mask's 22 bits", 0x003FFFFFu, 0, added_to(0, 21)},
      {"the second mask's 26 bits", 0, 0x03FFFFFFu, added_to(22, 47)},
      {"category 14", 1u << 14, 0, added_to(14, 14)},
      {"category 22", 0, 1, added_to(22, 22)},
      {"category 47", 0, 1u << 25, added_to(47, 47)},
      {"bit 22 of the first mask selects nothing", 1u << 22, 0, 0},
      {"bits 26 to 31 of the second mask select nothing", 0, 0xFC000000u, 0},
      {"categories 0 and 21", 1u | (1u << 21), 0, added_to(0, 0) + added_to(21, 21)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracker.getMemUsedFromBits(c.low, c.high), c.expected) << c.label;
  }
}

TEST(MemoryTracker, CountersWrap) {
  MemoryTracker tracker;
  tracker.add(3, 3000000000u);
  tracker.add(3, 3000000000u);
  EXPECT_EQ(tracker.get(3), 1705032704u);
  tracker.add(4, 0xFFFFFFFFu);
  EXPECT_EQ(tracker.getTotal(), 1705032703u);
}

// A host reaches add through the plug-in's exported symbol and may hand it a
// null tracker. (WebAssembly has no shared library to look a symbol up in.)
#if !defined(__EMSCRIPTEN__)
TEST(MemoryTracker, AddOnANullTrackerThroughThePlugin) {
  std::string error;
  auto plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  ASSERT_TRUE(plugin) << error;
  using Add = void (*)(MemoryTracker*, int, unsigned int);
  auto add = reinterpret_cast<Add>(plugin->symbol("_ZN4ZOLV13MemoryTracker3addEij"));
  ASSERT_NE(add, nullptr);
  add(nullptr, 14, 660);
  MemoryTracker tracker;
  add(&tracker, 14, 660);
  EXPECT_EQ(tracker.get(14), 660u);
}
#endif

} // namespace
