// Concurrency: 16 threads allocate, resize and release at random on the
// global pool in callback mode, then in region mode, then on a bitmap pool
// whose header records come from the global pool. Every block carries a
// pattern that is checked before it is resized or released; at the end every
// counter is back where it started and the region checker finds nothing.
//
// ZOLV_STRESS_SEED and ZOLV_STRESS_MS override the seed and the time per phase.
#include "mspace_check.h"
#include "pool_env.h"
#include "zolv_memory.h"
#include "zolv_mspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using ZOLV::BlockHeader;
using ZOLV::MemPool;
using ZOLV::MEMTYPE_APART;

namespace {

constexpr int kThreads = 16;
// Per thread, so at most 16 * 48 = 768 blocks are live at once.
constexpr int kLiveBlocks = 48;
constexpr const char* kFile = "../tests/test_memory_stress";
// 4096 of these blocks make a range of 262144 bytes. The largest request in that phase, 4096
// bytes, takes 64 of them.
constexpr int kBitmapBlockSize = 64;
constexpr int kBitmapBlocks = 4096;
// Far less than 768 blocks of up to 65536 bytes could need, so requests may fail and the failure
// paths get exercised as well.
constexpr int kRegionBytes = 3 * 1024 * 1024;

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. A variable that is set but
// holds no number gives 0, not the fallback.
uint32_t env_or(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : fallback;
}

// The i >> 8 term makes each 256-byte stretch differ from the next, so data shifted by 256 is
// noticed. With cookie 0, byte 1 is 131 and byte 257 is 130.
uint8_t pattern_byte(size_t i, uint8_t cookie) {
  return static_cast<uint8_t>((i * 131u + cookie) ^ (i >> 8));
}

void fill(uint8_t* bytes, size_t length, uint8_t cookie) {
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = pattern_byte(i, cookie);
  }
}

// The first byte that differs from the pattern, or -1.
long first_mismatch(const uint8_t* bytes, size_t length, uint8_t cookie) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != pattern_byte(i, cookie)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

struct Live {
  // Null marks an empty slot, and that alone decides whether the worker allocates here.
  void* handle = nullptr;
  int size = 0;
  // Kept because realloc and free must be given the same type, or the size would leave the wrong
  // counter.
  unsigned int memtype = 0;
  uint8_t cookie = 0;
};

struct Phase {
  MemPool* pool;
  bool bitmap;
  int maxSize;
};

// In callback and region mode the handle is the memory itself. A bitmap handle is a record whose
// blockIndex leads to the bytes: index 3 lies 192 bytes past base. A realloc may change the index,
// so call this again afterwards.
uint8_t* payload(const Phase& phase, void* handle) {
  if (!phase.bitmap) {
    return static_cast<uint8_t*>(handle);
  }
  auto* record = static_cast<BlockHeader*>(handle);
  return static_cast<uint8_t*>(phase.pool->base) + static_cast<size_t>(record->blockIndex) * kBitmapBlockSize;
}

// Failures are requests the pool refused, not test errors. Each thread writes to a tally of its
// own, so no locking is needed.
struct Tally {
  long operations = 0;
  long failures = 0;
};

bool check(const Phase& phase, const Live& live, const char* when, uint32_t seed, int thread) {
  const long at = first_mismatch(payload(phase, live.handle), static_cast<size_t>(live.size), live.cookie);
  if (at >= 0) {
    ADD_FAILURE() << "pattern broken at byte " << at << " of a " << live.size << "-byte block " << when
                  << " (seed " << seed << ", thread " << thread << ")";
    return false;
  }
  return true;
}

// Picks a random slot at each step: an empty one is allocated, a full one is resized or freed with
// equal chance. Blocks are never shared between workers, so a broken pattern means that something
// else wrote into the block. The first error ends the loop.
void run_worker(const Phase& phase, uint32_t seed, int thread, std::chrono::steady_clock::time_point end,
                Tally* tally) {
  // The same seed gives each thread the same random numbers again, but how the threads interleave
  // still varies from run to run.
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(thread));
  std::vector<Live> live(kLiveBlocks);
  MemPool& pool = *phase.pool;
  auto random_size = [&] {
    // Mostly small, now and then large.
    const int limit = (rng() % 8 == 0) ? phase.maxSize : phase.maxSize / 16;
    // The + 1 includes the limit itself, and 0 can come up too, so empty blocks are part of the
    // mix.
    return static_cast<int>(rng() % static_cast<uint32_t>(limit + 1));
  };
  bool sound = true;
  while (sound && std::chrono::steady_clock::now() < end) {
    // The clock is read once per 64 steps, which leaves more of the time for the pool.
    for (int step = 0; step < 64 && sound; ++step) {
      Live& slot = live[rng() % kLiveBlocks];
      ++tally->operations;
      if (slot.handle == nullptr) {
        const int size = random_size();
        const unsigned int memtype = (rng() % 4 == 0) ? MEMTYPE_APART : 0;
        void* handle = pool.alloc(size, kFile, 1, memtype, rng() % 2 == 0);
        if (handle == nullptr) {
          ++tally->failures;
          continue;
        }
        slot = Live{handle, size, memtype, static_cast<uint8_t>(rng())};
        fill(payload(phase, handle), static_cast<size_t>(size), slot.cookie);
      } else if (rng() % 2 == 0) {
        sound = check(phase, slot, "before realloc", seed, thread);
        const int size = random_size();
        // Read before the call, because a bitmap realloc keeps the record and may change the index
        // in it.
        const int oldIndex = phase.bitmap ? static_cast<BlockHeader*>(slot.handle)->blockIndex : 0;
        void* handle = pool.realloc(slot.handle, size, kFile, 2, slot.memtype);
        if (handle == nullptr) {
          ++tally->failures;
          // A refused realloc must leave the old block intact, so the slot keeps its handle, size
          // and cookie and stays in play.
          sound = sound && check(phase, slot, "after a failed realloc", seed, thread);
          continue;
        }
        // The contents survive up to the smaller size, except where a bitmap run moved.
        const bool kept = !phase.bitmap || static_cast<BlockHeader*>(handle)->blockIndex == oldIndex;
        if (kept) {
          Live shrunk = slot;
          shrunk.handle = handle;
          // Going from 300 to 100 bytes checks 100, and from 100 to 300 also 100. A prefix can be
          // checked alone because each pattern byte depends on just its index and the cookie.
          shrunk.size = std::min(slot.size, size);
          sound = sound && check(phase, shrunk, "after realloc", seed, thread);
        }
        if (phase.bitmap && handle != slot.handle) {
          ADD_FAILURE() << "bitmap realloc changed the handle (seed " << seed << ")";
          sound = false;
        }
        slot.handle = handle;
        slot.size = size;
        // The block is filled again in full, since the bytes gained by growing have no known
        // contents.
        slot.cookie = static_cast<uint8_t>(rng());
        fill(payload(phase, handle), static_cast<size_t>(size), slot.cookie);
      } else {
        sound = check(phase, slot, "before free", seed, thread);
        if (pool.free(slot.handle, kFile, 3, slot.memtype) != RESULT_OK) {
          ADD_FAILURE() << "free failed (seed " << seed << ")";
          sound = false;
        }
        slot = Live{};
      }
    }
  }
  // Runs after an error too, so the remaining blocks are still given back before the counters are
  // compared.
  for (Live& slot : live) {
    if (slot.handle != nullptr) {
      check(phase, slot, "at the end", seed, thread);
      pool.free(slot.handle, kFile, 4, slot.memtype);
    }
  }
}

Tally run_phase(const Phase& phase, uint32_t seed, uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Sized before the threads start, because each one holds a pointer to its element.
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // std::thread copies its arguments, hence std::cref. The phase outlives the threads because
    // they are joined below.
    threads.emplace_back(run_worker, std::cref(phase), seed, t, end, &tallies[t]);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  Tally total;
  for (const Tally& tally : tallies) {
    total.operations += tally.operations;
    total.failures += tally.failures;
  }
  ::testing::Test::RecordProperty("operations", std::to_string(total.operations));
  ::testing::Test::RecordProperty("failures", std::to_string(total.failures));
  return total;
}

// Counters that must come back; thread slots and peaks may move.
struct Counters {
  // Holds the total and every slot, so a block charged to one thread and released from another's
  // counter would show even if the total balanced.
  std::vector<uint32_t> usage;
  uint32_t apartUsage;
  int32_t blocksInUse;

  explicit Counters(const MemPool& pool)
      : usage(std::begin(pool.usage), std::end(pool.usage)), apartUsage(pool.apartUsage),
        blocksInUse(pool.blocksInUse) {}
  bool operator==(const Counters&) const = default;
};

// GoogleTest finds this by its name and uses it in failure messages. It prints a summary, while
// the comparison covers all of usage.
void PrintTo(const Counters& counters, std::ostream* out) {
  *out << "usage[0]=" << counters.usage[0] << " apart=" << counters.apartUsage
       << " blocks=" << counters.blocksInUse;
}

class StressTest : public pool_test::GlobalPoolTest {
protected:
  void SetUp() override {
    GlobalPoolTest::SetUp();
    // The reports of an exhausted region are expected; the test counts failures itself.
    pool_test::global_record().hostCallback = nullptr;
    seed = env_or("ZOLV_STRESS_SEED", 20261222u);
    milliseconds = env_or("ZOLV_STRESS_MS", 2000u);
    // The memory lock is made before the threads start, as the engine does.
    globalPool().free(globalPool().alloc(1, kFile, 0, 0, false), kFile, 0, 0);
  }

  // The region lives inside the caller's vector, so the caller must close the global pool before
  // that vector goes away.
  void init_region(std::vector<uint8_t>& memory) {
    memory.resize(kRegionBytes);
    ASSERT_EQ(globalPool().init(memory.data(), kRegionBytes, 16), RESULT_OK);
    globalPool().allocCallback = nullptr;
    globalPool().reallocCallback = nullptr;
    globalPool().freeCallback = nullptr;
  }

  uint32_t seed = 0;
  uint32_t milliseconds = 0;
};

} // namespace

TEST_F(StressTest, CallbackMode) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Counters before(globalPool());
  const Tally tally = run_phase(Phase{&globalPool(), false, 16384}, seed, milliseconds);
  EXPECT_GT(tally.operations, 0);
  EXPECT_EQ(Counters(globalPool()), before);
  EXPECT_EQ(globalPool().usage[0], 0u);
  // Peaks above zero show that both counters were really used, so the equal figures before and
  // after mean something.
  EXPECT_GT(globalPool().usagePeak, 0u);
  EXPECT_GT(globalPool().apartPeak, 0u);
}

TEST_F(StressTest, RegionMode) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<uint8_t> memory;
  init_region(memory);
  const Counters before(globalPool());
  // The region's own figure for bytes in use. If it returns to this value, no chunk was lost that
  // the pool's counters would miss.
  const size_t usedBefore = ZOLV::mspace_mallinfo(globalPool().region).uordblks;
  const Tally tally = run_phase(Phase{&globalPool(), false, 65536}, seed, milliseconds);
  EXPECT_GT(tally.operations, 0);
  EXPECT_EQ(Counters(globalPool()), before);
  EXPECT_EQ(ZOLV::checkMspace(globalPool().region), std::vector<std::string>{});
  EXPECT_EQ(ZOLV::mspace_mallinfo(globalPool().region).uordblks, usedBefore);
  globalPool().close();
}

TEST_F(StressTest, BitmapModeWithRecordsFromARegionGlobalPool) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<uint8_t> memory;
  init_region(memory);
  std::vector<uint8_t> range(static_cast<size_t>(kBitmapBlocks) * kBitmapBlockSize);
  MemPool bitmapPool;
  const Counters globalBefore(globalPool());
  ASSERT_EQ(bitmapPool.initCustom(range.data(), static_cast<int>(range.size()), kBitmapBlockSize), RESULT_OK);
  // Two baselines are needed: initCustom takes its bitmap from the global pool and keeps it until
  // close. Header records must be back after the phase, the bitmap only after close.
  const Counters globalSetUp(globalPool());
  const Counters before(bitmapPool);
  const Tally tally = run_phase(Phase{&bitmapPool, true, 4096}, seed, milliseconds);
  EXPECT_GT(tally.operations, 0);
  EXPECT_EQ(Counters(bitmapPool), before);
  EXPECT_EQ(Counters(globalPool()), globalSetUp);
  EXPECT_EQ(bitmapPool.searchHint, 0);
  // A free run of all 4096 blocks starting at 0 exists only if no bit was left set.
  EXPECT_EQ(bitmapPool.findFreeBlocks(0, kBitmapBlocks, kBitmapBlocks), 0);
  EXPECT_GT(bitmapPool.blocksInUsePeak, 0);
  EXPECT_EQ(ZOLV::checkMspace(globalPool().region), std::vector<std::string>{});
  // Must come before the global pool is closed, since it returns memory to that pool.
  bitmapPool.close();
  EXPECT_EQ(Counters(globalPool()), globalBefore);
  EXPECT_EQ(ZOLV::checkMspace(globalPool().region), std::vector<std::string>{});
  globalPool().close();
}
