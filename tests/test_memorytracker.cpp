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

TEST(MemoryTracker, MasksSelectCategories) {
  MemoryTracker tracker;
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    tracker.add(c, 1u << (c % 20)); // distinct enough to tell categories apart in sums
    tracker.add(c, unsigned(c));
  }
  struct Case {
    const char* label;
    unsigned int low, high, expected;
  } cases[] = {
      {"everything", 0xFFFFFFFFu, 0xFFFFFFFFu, tracker.getTotal()},
      {"nothing", 0, 0, 0},
      {"category 14", 1u << 14, 0, tracker.get(14)},
      {"category 22", 0, 1, tracker.get(22)},
      {"category 47", 0, 1u << 25, tracker.get(47)},
      {"bit 22 of the first mask selects nothing", 1u << 22, 0, 0},
      {"bits 26 to 31 of the second mask select nothing", 0, 0xFC000000u, 0},
      {"categories 0 and 21", 1u | (1u << 21), 0, tracker.get(0) + tracker.get(21)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracker.getMemUsedFromBits(c.low, c.high), c.expected) << c.label;
  }
  unsigned int all = 0;
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    all += tracker.get(c);
  }
  EXPECT_EQ(tracker.getTotal(), all);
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
// null tracker.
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

} // namespace
