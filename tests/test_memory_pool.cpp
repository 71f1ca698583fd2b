// Memory pool in callback and region mode: counting, thread slots, the
// failure report, failed reallocations, set-up and close.
#include "mspace_check.h"
#include "os_probe.h"
#include "pool_env.h"
#include "zolv_host_platform.h"
#include "zolv_memory.h"
#include "zolv_mspace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using pool_test::GlobalPoolTest;
using pool_test::host_calls;
using ZOLV::BlockHeader;
using ZOLV::MemPool;
using ZOLV::MEMTYPE_APART;

namespace {

// Call-site text handed to the pool. A failure report returns it with the line number in
// parentheses, for example "../src/test_site (3)".
constexpr const char* kFile = "../src/test_site";

// ---- Recording callbacks on the platform heap ----

struct CallbackLog {
  // Filled by the malloc and realloc callbacks, not by free. The sizes are those the callback
  // receives, so they include the 16 bytes for the header.
  std::vector<unsigned int> sizes;
  // One entry for each callback call, free included, so its length is also the number of calls.
  std::vector<unsigned int> types;
  bool failAlloc = false;
  bool failRealloc = false;
};
// The callbacks take no context argument, so their log has to be global. It has no lock: the
// threaded test below lets one thread allocate at a time.
CallbackLog gLog;

// Logs before it looks at failAlloc, so a refused request still shows up in sizes and types.
void* recording_malloc(unsigned int size, unsigned int memtype) {
  gLog.sizes.push_back(size);
  gLog.types.push_back(memtype);
  if (gLog.failAlloc) {
    return nullptr;
  }
  void* block = std::malloc(size);
  // A recognisable filling shows whether the pool zeroes or not.
  std::memset(block, 0xAB, size);
  return block;
}

// A forced failure returns null without touching the block. As with std::realloc, the old block
// then stays valid and still belongs to the caller.
void* recording_realloc(void* block, unsigned int size, unsigned int memtype) {
  gLog.sizes.push_back(size);
  gLog.types.push_back(memtype);
  return gLog.failRealloc ? nullptr : std::realloc(block, size);
}

void recording_free(void* block, unsigned int memtype) {
  gLog.types.push_back(memtype);
  std::free(block);
}

class CallbackPoolTest : public GlobalPoolTest {
protected:
  void SetUp() override {
    GlobalPoolTest::SetUp();
    // The log outlives a single test, so old entries and failure switches have to be wiped here.
    gLog = CallbackLog{};
    pool.allocCallback = recording_malloc;
    pool.reallocCallback = recording_realloc;
    pool.freeCallback = recording_free;
  }
  void TearDown() override {
    pool.close();
    GlobalPoolTest::TearDown();
  }

  MemPool pool;
};

// A region-mode pool over a heap block of its own; tear-down checks the space.
class RegionPoolTest : public GlobalPoolTest {
protected:
  // init moves the start up to a multiple of 256, hence the 256 spare bytes in SetUp. The worst
  // start loses 255: 65792 - 255 = 65537, which a granularity of 16 cuts to 65536, still the full
  // amount.
  static constexpr int kRegionBytes = 64 * 1024;

  void SetUp() override {
    GlobalPoolTest::SetUp();
    memory.resize(kRegionBytes + 256);
    ASSERT_EQ(pool.init(memory.data(), static_cast<int>(memory.size()), 16), RESULT_OK);
    // With the callbacks gone, blocks can come only from the region.
    pool.allocCallback = nullptr;
    pool.reallocCallback = nullptr;
    pool.freeCallback = nullptr;
  }
  void TearDown() override {
    // The check needs the region, so it has to run before close. A test that closes the pool
    // itself must call init again before it ends. A block still handed out is not a finding.
    EXPECT_EQ(ZOLV::checkMspace(pool.region), std::vector<std::string>{});
    pool.close();
    GlobalPoolTest::TearDown();
  }

  std::vector<unsigned char> memory;
  MemPool pool;
};

// Valid for callback mode, where the header lies directly in front of the block. In bitmap mode
// the handle is itself the header record, so stepping back would be wrong there.
BlockHeader* header_of(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}

// Copies the raw bytes of the pool object, so a comparison notices a change in any field, peaks
// and thread slots included. It does not follow pointers: blocks and region contents need checks
// of their own.
std::vector<unsigned char> snapshot(const MemPool& pool) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&pool);
  return {bytes, bytes + sizeof pool};
}

} // namespace

// ---- Callback mode ----

TEST_F(CallbackPoolTest, HeaderPrecedesBlockAndCountsTheSizeAskedFor) {
  // Size 0 matters because the callback is still asked for the 16 header bytes, so the caller gets
  // a block that is not null.
  for (int size : {0, 1, 100}) {
    SCOPED_TRACE(size);
    gLog.sizes.clear();
    void* block = pool.alloc(size, kFile, 1, 0, false);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(gLog.sizes.size(), 1u);
    // For 100 bytes the callback sees 116, while the header, getSize and the counters below keep
    // to 100.
    EXPECT_EQ(gLog.sizes[0], static_cast<unsigned int>(size) + 16);
    BlockHeader* header = header_of(block);
    EXPECT_EQ(header->size, size);
    EXPECT_EQ(header->blocks, 0);
    EXPECT_EQ(header->threadSlot, 1);
    EXPECT_EQ(pool.getSize(block, kFile, 2), size);
    // Entry 0 is the total over all threads and entry 1 the share of the first thread that
    // allocated. Both must move together.
    EXPECT_EQ(pool.usage[0], static_cast<uint32_t>(size));
    EXPECT_EQ(pool.usage[1], static_cast<uint32_t>(size));
    EXPECT_EQ(pool.free(block, kFile, 3, 0), RESULT_OK);
    EXPECT_EQ(pool.usage[0], 0u);
    EXPECT_EQ(pool.usage[1], 0u);
    EXPECT_EQ(pool.blocksInUse, 0);
  }
}

TEST_F(CallbackPoolTest, ClearZeroesOnlyWhenAsked) {
  // The last argument asks for zeroed memory. With false, the filling from recording_malloc must
  // still be there.
  auto* plain = static_cast<unsigned char*>(pool.alloc(40, kFile, 1, 0, false));
  auto* cleared = static_cast<unsigned char*>(pool.calloc(40, kFile, 2, 0));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(cleared, nullptr);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(plain[i], 0xAB) << i;
    EXPECT_EQ(cleared[i], 0) << i;
  }
  pool.free(plain, kFile, 3, 0);
  pool.free(cleared, kFile, 4, 0);
}

TEST_F(CallbackPoolTest, PeaksOutliveTheBlocks) {
  void* a = pool.alloc(100, kFile, 1, 0, false);
  void* b = pool.alloc(200, kFile, 2, 0, false);
  void* c = pool.alloc(50, kFile, 3, MEMTYPE_APART, false);
  void* d = pool.alloc(70, kFile, 4, MEMTYPE_APART, false);
  pool.free(a, kFile, 5, 0);
  pool.free(c, kFile, 6, MEMTYPE_APART);
  // The plain counter reached 100 + 200 = 300 and fell to 200, and this block lifts it to 210. The
  // apart counter reached 50 + 70 = 120 and fell to 70. Neither passes its peak again.
  void* e = pool.alloc(10, kFile, 7, 0, false);
  EXPECT_EQ(pool.usagePeak, 300u);
  EXPECT_EQ(pool.apartPeak, 120u);
  EXPECT_EQ(pool.usage[0], 210u);
  EXPECT_EQ(pool.apartUsage, 70u);
  pool.free(b, kFile, 8, 0);
  pool.free(d, kFile, 9, MEMTYPE_APART);
  pool.free(e, kFile, 10, 0);
  EXPECT_EQ(pool.usage[0], 0u);
  EXPECT_EQ(pool.apartUsage, 0u);
  EXPECT_EQ(pool.usagePeak, 300u);
  EXPECT_EQ(pool.apartPeak, 120u);
  // Block statistics belong to bitmap mode.
  EXPECT_EQ(pool.blocksInUsePeak, 0);
  EXPECT_EQ(pool.peakBlockBytes, 0);
}

// ---- Which counter a block goes to ----

struct ApartCase {
  const char* label;
  bool regionMode;
  // Goes into the global record as memTypeMask.
  uint32_t mask;
  unsigned int memtype;
  // The expected outcome. Callback mode looks for the apart bit after masking, region mode in the
  // type as it was passed.
  bool countedApart;
};

// Runs one test body over both modes. The parameter decides whether the pool gets a region or the
// recording callbacks.
class ApartCountingTest : public GlobalPoolTest, public ::testing::WithParamInterface<ApartCase> {
protected:
  void SetUp() override {
    GlobalPoolTest::SetUp();
    gLog = CallbackLog{};
    if (GetParam().regionMode) {
      memory.resize(32 * 1024);
      ASSERT_EQ(pool.init(memory.data(), static_cast<int>(memory.size()), 16), RESULT_OK);
      pool.allocCallback = nullptr;
      pool.reallocCallback = nullptr;
      pool.freeCallback = nullptr;
    } else {
      pool.allocCallback = recording_malloc;
      pool.reallocCallback = recording_realloc;
      pool.freeCallback = recording_free;
    }
    pool_test::global_record().memTypeMask = GetParam().mask;
  }
  void TearDown() override {
    pool.close();
    GlobalPoolTest::TearDown();
  }

  std::vector<unsigned char> memory;
  MemPool pool;
};

// Follows one block through 100, 300 and 20 bytes to its release. After each resize the chosen
// counter must hold exactly the current size, which shows that the old size was taken off the same
// counter.
TEST_P(ApartCountingTest, BlockLeavesTheCounterItWasCountedUnder) {
  const ApartCase& c = GetParam();
  uint32_t MemPool::*peak = c.countedApart ? &MemPool::apartPeak : &MemPool::usagePeak;
  // A lambda, so that each use reads the counter afresh after the pool has changed it.
  auto inUse = [&] { return c.countedApart ? pool.apartUsage : pool.usage[0]; };
  auto other = [&] { return c.countedApart ? pool.usage[0] : pool.apartUsage; };

  // With a null block, realloc acts as an allocation.
  void* block = pool.realloc(nullptr, 100, kFile, 1, c.memtype);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(inUse(), 100u);
  EXPECT_EQ(other(), 0u);
  block = pool.realloc(block, 300, kFile, 2, c.memtype);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(inUse(), 300u);
  EXPECT_EQ(other(), 0u);
  block = pool.realloc(block, 20, kFile, 3, c.memtype);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(inUse(), 20u);
  EXPECT_EQ(pool.free(block, kFile, 4, c.memtype), RESULT_OK);
  EXPECT_EQ(pool.usage[0], 0u);
  EXPECT_EQ(pool.usage[1], 0u);
  EXPECT_EQ(pool.apartUsage, 0u);
  // 300, not 100 + 300 = 400: the old size must not be counted beside the new one while the block
  // grows.
  EXPECT_EQ(pool.*peak, 300u);
  // A peak of zero shows that the block never touched the other counter, not even for a moment.
  EXPECT_EQ(c.countedApart ? pool.usagePeak : pool.apartPeak, 0u);
  if (!c.regionMode) {
    // alloc, realloc, realloc, free: every callback sees the masked type.
    ASSERT_EQ(gLog.types.size(), 4u);
    // With the apart bit masked off, MEMTYPE_APART | 0x5 arrives as 0x5. With a mask of
    // MEMTYPE_APART alone, the 0x5 is lost instead.
    for (unsigned int type : gLog.types) {
      EXPECT_EQ(type, c.memtype & c.mask);
    }
  }
}

// The labels become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, ApartCountingTest,
    ::testing::Values(
        ApartCase{"callback_plain", false, 0xFFFFFFFFu, 0x5, false},
        ApartCase{"callback_apart", false, 0xFFFFFFFFu, MEMTYPE_APART | 0x5, true},
        ApartCase{"callback_apart_masked_off", false, ~MEMTYPE_APART, MEMTYPE_APART | 0x5, false},
        ApartCase{"callback_mask_keeps_apart_only", false, MEMTYPE_APART, MEMTYPE_APART | 0x5, true},
        ApartCase{"region_apart_mask_not_applied", true, ~MEMTYPE_APART, MEMTYPE_APART, true},
        ApartCase{"region_plain", true, 0xFFFFFFFFu, 0, false}),
    [](const ::testing::TestParamInfo<ApartCase>& info) { return std::string(info.param.label); });

// ---- Thread slots ----

TEST_F(CallbackPoolTest, ThirtySecondThreadTakesTheOverflowSlot) {
  // The first 31 threads get slots 1 to 31. The 32nd takes slot 32, and every later thread shares
  // it.
  if (!pool_test::kHaveThreads) {
    GTEST_SKIP() << "one thread only";
  }
  constexpr int kThreads = 32;
  std::mutex mutex;
  std::condition_variable turnChanged;
  // Index of the thread that may allocate next. Like release, it is read and written under the
  // mutex.
  int turn = 0;
  bool release = false;
  std::vector<int> slots(kThreads, -1);
  std::vector<void*> blocks(kThreads, nullptr);
  std::vector<std::thread> threads;
  // All threads stay alive until the end, so no identifier is reused.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::unique_lock<std::mutex> guard(mutex);
      // Strict order makes the slot numbers predictable: thread i must end up in slot i + 1.
      turnChanged.wait(guard, [&] { return turn == i; });
      // Each thread asks for a different size, so a counter shows whose block it holds: 14 bytes
      // in slot 5 from thread 4, 41 in slot 32 from thread 31.
      blocks[i] = pool.alloc(10 + i, kFile, i, 0, false);
      slots[i] = blocks[i] != nullptr ? header_of(blocks[i])->threadSlot : -1;
      ++turn;
      turnChanged.notify_all();
      // Waiting gives up the mutex, which lets the next thread take its turn while this one stays
      // alive.
      turnChanged.wait(guard, [&] { return release; });
    });
  }
  {
    // Once turn reaches 32, all threads have stored their results and merely wait, so slots and
    // blocks can be read without the mutex.
    std::unique_lock<std::mutex> guard(mutex);
    turnChanged.wait(guard, [&] { return turn == kThreads; });
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(slots[i], i + 1) << "thread " << i;
  }
  EXPECT_EQ(pool.usage[32], 10u + 31u);
  EXPECT_EQ(pool.usage[5], 10u + 4u);
  // This thread is the 33rd: overflow slot too. A thread that allocated before keeps its slot.
  void* mine = pool.alloc(1000, kFile, 99, 0, false);
  EXPECT_EQ(header_of(mine)->threadSlot, 32);
  EXPECT_EQ(pool.usage[32], 10u + 31u + 1000u);
  pool.free(mine, kFile, 100, 0);
  {
    // Setting the flag under the mutex means a thread cannot miss the wake-up between testing
    // release and going to sleep.
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
  }
  turnChanged.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
  // The main thread frees blocks that others allocated. The counters reach zero only if free
  // charges the slot noted in the header and not that of the calling thread.
  for (int i = 0; i < kThreads; ++i) {
    pool.free(blocks[i], kFile, 101, 0);
  }
  for (uint32_t counter : pool.usage) {
    EXPECT_EQ(counter, 0u);
  }
}

// ---- Failure report ----

struct ReportCase {
  const char* label;
  std::string file;
  int line;
  int size;
};

class FailureReportTest : public CallbackPoolTest, public ::testing::WithParamInterface<ReportCase> {};

// A refused allocation must return null and call the host once, with zero, kind 1, the call-site
// text and the size.
TEST_P(FailureReportTest, ReportsCallSiteAndSizeOnceOutsideTheLock) {
  const ReportCase& c = GetParam();
  gLog.failAlloc = true;
  // The report must come after the pool's lock is left: another thread can take it.
  static bool lockFreeInCallback;
  // Static because a lambda without captures is needed for a plain function pointer. It keeps its
  // value between parameters, hence the reset.
  lockFreeInCallback = false;
  pool_test::global_record().hostCallback = [](int zero, int kind, uintptr_t first, uintptr_t second) {
    if (pool_test::kHaveThreads) {
      lockFreeInCallback = zolv::test::lockIsFreeElsewhere(&gMemoryCrit);
    }
    // Passes the call on so that host_calls() can still return it.
    return pool_test::record_host_call(zero, kind, first, second);
  };
  EXPECT_EQ(pool.alloc(c.size, c.file.c_str(), c.line, 0, false), nullptr);
  // The text is cut at 255 characters. 249 letters plus " (1234)" make 256, so just the closing
  // parenthesis is lost. With 1000 letters nothing of the line number remains.
  const std::string expected = (c.file + " (" + std::to_string(c.line) + ")").substr(0, 255);
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].zero, 0);
  EXPECT_EQ(calls[0].kind, 1);
  EXPECT_EQ(calls[0].text, expected);
  // The report carries the size the caller asked for, without the 16 header bytes.
  EXPECT_EQ(calls[0].second, static_cast<uintptr_t>(static_cast<uint32_t>(c.size)));
  if (pool_test::kHaveThreads) {
    EXPECT_TRUE(lockFreeInCallback);
  }
  EXPECT_EQ(pool.usage[0], 0u);
  // A failed first allocation must not claim a slot for the thread either.
  EXPECT_EQ(pool.threadIds[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    CallSites, FailureReportTest,
    ::testing::Values(ReportCase{"pool_site", "../src/zolv_memory", 692, 77},
                      ReportCase{"negative_line", "x", -5, 0},
                      ReportCase{"text_fills_buffer", std::string(249, 'f'), 1234, 1},
                      ReportCase{"file_longer_than_text", std::string(1000, 'g'), 42, 5000}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.label); });

// Without a host callback both kinds of failure still return null, just silently. The block
// survives the failed realloc and is freed as usual.
TEST_F(CallbackPoolTest, NoHostCallbackMeansNoReport) {
  pool_test::global_record().hostCallback = nullptr;
  gLog.failAlloc = true;
  EXPECT_EQ(pool.alloc(10, kFile, 1, 0, false), nullptr);
  EXPECT_TRUE(host_calls().empty());
  gLog.failAlloc = false;
  void* block = pool.alloc(10, kFile, 2, 0, false);
  gLog.failRealloc = true;
  EXPECT_EQ(pool.realloc(block, 20, kFile, 3, 0), nullptr);
  EXPECT_TRUE(host_calls().empty());
  pool.free(block, kFile, 4, 0);
}

// Fails one realloc for each counter. Since the whole pool object is compared, a peak raised for
// the 4096 bytes that never came would be noticed too.
TEST_F(CallbackPoolTest, FailedReallocLeavesBlockAndCountersAsTheyWere) {
  void* apart = pool.alloc(30, kFile, 1, MEMTYPE_APART, false);
  auto* block = static_cast<unsigned char*>(pool.alloc(64, kFile, 2, 0, false));
  for (int i = 0; i < 64; ++i) {
    block[i] = static_cast<unsigned char>(i ^ 0x5A);
  }
  const auto before = snapshot(pool);
  const BlockHeader headerBefore = *header_of(block);
  gLog.failRealloc = true;
  for (unsigned int type : {0u, MEMTYPE_APART}) {
    void* target = type == 0 ? static_cast<void*>(block) : apart;
    EXPECT_EQ(pool.realloc(target, 4096, kFile, 3, type), nullptr);
    EXPECT_EQ(snapshot(pool), before);
  }
  // The pool snapshot does not cover the header, which must still give the old size of 64.
  EXPECT_EQ(std::memcmp(header_of(block), &headerBefore, sizeof headerBefore), 0);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(block[i], static_cast<unsigned char>(i ^ 0x5A)) << i;
  }
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, std::string(kFile) + " (3)");
  EXPECT_EQ(calls[0].second, 4096u);
  gLog.failRealloc = false;
  pool.free(block, kFile, 4, 0);
  pool.free(apart, kFile, 5, MEMTYPE_APART);
}

// ---- Region mode ----

TEST_F(GlobalPoolTest, InitAlignsStartAndCutsLengthToGranularity) {
  constexpr int kLength = 131072;
  // The 512 spare bytes keep the shifted range, which ends at 1 + 131072, inside the allocation.
  void* raw = zolv::host::platform::allocateAligned(256, kLength + 512);
  auto* aligned = static_cast<unsigned char*>(raw);
  MemPool pool;
  // One above a multiple of 256: the space starts 255 bytes in.
  ASSERT_EQ(pool.init(aligned + 1, kLength, 16), RESULT_OK);
  const auto start = reinterpret_cast<uintptr_t>(aligned + 256);
  const auto space = reinterpret_cast<uintptr_t>(pool.region);
  // The region allocator may place its own start a few bytes further in, so without a known layout
  // just a range is checked.
  EXPECT_GE(space, start);
  EXPECT_LT(space, start + 64);
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  EXPECT_EQ(space, start + 8);
#endif
  // 131072 less the 255 bytes skipped is 130817, and the multiple of 16 below that is 130816.
  EXPECT_EQ(ZOLV::mspace_footprint(pool.region), 130816u);
  EXPECT_EQ(pool.lock, &gMemoryCrit);
  pool.close();
  // A coarser granularity cuts the length further down.
  ASSERT_EQ(pool.init(aligned + 1, kLength, 4096), RESULT_OK);
  // 130817 holds 31 whole units of 4096, which makes 126976.
  EXPECT_EQ(ZOLV::mspace_footprint(pool.region), 126976u);
  pool.close();
  zolv::host::platform::freeAligned(raw);
}

// Bad arguments are refused before the pool is touched. Refusals found later, while the space is
// being laid out, come after the pool has been closed.
TEST_F(GlobalPoolTest, InitRefusalsLeaveThePoolAsItWas) {
  alignas(256) static unsigned char memory[4096];
  MemPool pool;
  // Marker values that make a reset visible. Close clears usage but keeps the apart figures, so
  // after the third init only the 7 remains.
  pool.apartUsage = 7;
  pool.usage[0] = 9;
  const auto before = snapshot(pool);
  EXPECT_EQ(pool.init(nullptr, 4096, 16), RESULT_NO_RESOURCES);
  EXPECT_EQ(pool.init(memory, 0, 16), RESULT_NO_RESOURCES);
  EXPECT_EQ(snapshot(pool), before);
  // Ends before the next multiple of 256: nothing left for a space, and the pool is closed.
  EXPECT_EQ(pool.init(memory + 1, 200, 16), RESULT_NO_RESOURCES);
  EXPECT_EQ(pool.usage[0], 0u);
  EXPECT_EQ(pool.apartUsage, 7u);
  EXPECT_EQ(pool.lock, nullptr);
  // Too small for the region allocator.
  EXPECT_EQ(pool.init(memory, 256, 16), RESULT_NO_RESOURCES);
  EXPECT_EQ(pool.region, nullptr);
  pool.usage[0] = 0;
}

// Two empty blocks must have different addresses and both be accepted by free, although neither
// adds to the counter.
TEST_F(RegionPoolTest, ZeroBytesStillGiveAUsableBlock) {
  void* a = pool.alloc(0, kFile, 1, 0, false);
  void* b = pool.alloc(0, kFile, 2, 0, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.usage[0], 0u);
  EXPECT_EQ(pool.getSize(a, kFile, 3), 0);
  EXPECT_EQ(pool.free(a, kFile, 4, 0), RESULT_OK);
  EXPECT_EQ(pool.free(b, kFile, 5, 0), RESULT_OK);
}

TEST_F(RegionPoolTest, GrowingKeepsContentsAndFailureKeepsEverything) {
  auto* block = static_cast<unsigned char*>(pool.alloc(100, kFile, 1, 0, false));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) {
    block[i] = static_cast<unsigned char>(i * 7);
  }
  // A neighbour forces the growth to move the block.
  void* neighbour = pool.alloc(16, kFile, 2, 0, false);
  block = static_cast<unsigned char*>(pool.realloc(block, 1000, kFile, 3, 0));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << i;
  }
  // 1000 for the grown block plus 16 for the neighbour. The earlier 100 must be gone.
  EXPECT_EQ(pool.usage[0], 1016u);
  EXPECT_EQ(pool.getSize(block, kFile, 4), 1000);

  const auto before = snapshot(pool);
  // Twice the size of the region can never fit, so this realloc is sure to fail.
  EXPECT_EQ(pool.realloc(block, kRegionBytes * 2, kFile, 5, 0), nullptr);
  EXPECT_EQ(snapshot(pool), before);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << i;
  }
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, std::string(kFile) + " (5)");
  EXPECT_EQ(calls[0].second, static_cast<uintptr_t>(kRegionBytes * 2));
  pool.free(block, kFile, 6, 0);
  pool.free(neighbour, kFile, 7, 0);
  EXPECT_EQ(pool.usage[0], 0u);
}

// The loop ends at the first refusal, which also accounts for the single report. Headers and chunk
// overhead keep the count below 65536 / 1000, so the test asks for just more than 50 blocks.
TEST_F(RegionPoolTest, ExhaustionFailsWithReport) {
  std::vector<void*> blocks;
  while (void* block = pool.alloc(1000, kFile, 1, 0, false)) {
    blocks.push_back(block);
  }
  EXPECT_GT(blocks.size(), 50u);
  EXPECT_EQ(pool.usage[0], 1000u * blocks.size());
  ASSERT_EQ(host_calls().size(), 1u);
  for (void* block : blocks) {
    pool.free(block, kFile, 2, 0);
  }
  // With everything returned the region must serve requests again. This block stays handed out
  // when the fixture checks the space.
  EXPECT_NE(pool.alloc(1000, kFile, 3, 0, false), nullptr);
}

// ---- Close ----

TEST_F(CallbackPoolTest, CloseRestoresDefaultsButKeepsApartFigures) {
  void* a = pool.alloc(100, kFile, 1, 0, false);
  void* b = pool.alloc(40, kFile, 2, MEMTYPE_APART, false);
  ASSERT_EQ(pool.lock, &gMemoryCrit);
  pool.free(a, kFile, 3, 0);
  // Leaves 10 plain bytes in use, so the zero counters after close come from its reset and not
  // from the frees.
  void* c = pool.alloc(10, kFile, 4, 0, false);
  pool.close();
  EXPECT_EQ(pool.allocCallback, ZOLV::Memory_DefaultMalloc);
  EXPECT_EQ(pool.reallocCallback, ZOLV::Memory_DefaultRealloc);
  EXPECT_EQ(pool.freeCallback, ZOLV::Memory_DefaultFree);
  for (uint32_t counter : pool.usage) {
    EXPECT_EQ(counter, 0u);
  }
  for (uint32_t id : pool.threadIds) {
    EXPECT_EQ(id, 0u);
  }
  EXPECT_EQ(pool.usagePeak, 0u);
  EXPECT_EQ(pool.apartUsage, 40u);
  EXPECT_EQ(pool.apartPeak, 40u);
  EXPECT_EQ(pool.lock, nullptr);
  // close forgets blocks still handed out; the test gives them back itself.
  std::free(header_of(b));
  std::free(header_of(c));
  // The defaults serve the pool after close.
  void* d = pool.alloc(8, kFile, 5, 0, false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pool.usage[0], 8u);
  EXPECT_EQ(pool.free(d, kFile, 6, 0), RESULT_OK);
}

// Two pools share the memory lock; closing one must leave it working for the other.
TEST_F(RegionPoolTest, ClosingOneMemoryLockPoolKeepsTheLockForTheOthers) {
  if (!pool_test::kHaveThreads) {
    GTEST_SKIP() << "one thread only";
  }
  // An allocation makes sure the global pool has its lock before the other pool is closed.
  void* early = globalPool().alloc(8, kFile, 1, 0, false);
  ASSERT_EQ(globalPool().lock, &gMemoryCrit);
  ASSERT_EQ(pool.lock, &gMemoryCrit);
  pool.close();
  ASSERT_EQ(ZOLV_OS_CriticalSection_Enter(globalPool().lock), RESULT_OK);
  // Entering is not enough: the lock must still keep another thread out after the other pool has
  // closed.
  EXPECT_FALSE(zolv::test::lockIsFreeElsewhere(&gMemoryCrit));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(globalPool().lock), RESULT_OK);
  EXPECT_EQ(globalPool().free(early, kFile, 2, 0), RESULT_OK);
  // Let the fixture's tear-down see a usable space again.
  ASSERT_EQ(pool.init(memory.data(), static_cast<int>(memory.size()), 16), RESULT_OK);
}

// ---- Bitmap mode over the largest length ----

// INT_MAX bytes in 1-byte blocks: 2147483644 blocks (the multiple of 4 below
// it), whose bitmap of one bit per block rounds up to 268435456 bytes.
TEST_F(GlobalPoolTest, BitmapOverTheLargestLengthInOneByteBlocks) {
  MemPool pool;
  // A null base is fine here: the pool hands out block indexes and the test never touches the
  // range.
  ASSERT_EQ(pool.initCustom(nullptr, INT_MAX, 1), RESULT_OK);
  EXPECT_EQ(pool.blockCount, 2147483644);
  EXPECT_EQ(pool.totalSize, 2147483644);
  // The bitmap comes out of the global pool, together with room for one critical section.
  EXPECT_EQ(globalPool().usage[0], 268435456u + static_cast<uint32_t>(gSizeofCriticalSection));
  void* handle = pool.alloc(3, kFile, 1, 0, false);
  ASSERT_NE(handle, nullptr);
  // The handle is a header record and not an address in the range. Three bytes take three 1-byte
  // blocks starting at index 0.
  EXPECT_EQ(static_cast<BlockHeader*>(handle)->blockIndex, 0);
  EXPECT_EQ(static_cast<BlockHeader*>(handle)->blocks, 3);
  EXPECT_EQ(pool.free(handle, kFile, 2, 0), RESULT_OK);
  pool.close();
  EXPECT_EQ(globalPool().usage[0], 0u);
}

// ---- Without a global record ----

TEST_F(CallbackPoolTest, NullGlobalRecordFailsCleanly) {
  void* block = pool.alloc(10, kFile, 1, 0, false);
  ASSERT_NE(block, nullptr);
  ZOLV::gGlobal = nullptr;
  // Emptied so that the check below shows that neither refused call got as far as a callback.
  gLog.sizes.clear();
  EXPECT_EQ(pool.alloc(10, kFile, 2, 0, false), nullptr);
  EXPECT_EQ(pool.realloc(block, 20, kFile, 3, 0), nullptr);
  EXPECT_EQ(pool.free(block, kFile, 4, 0), RESULT_INVALID_ARGUMENT);
  EXPECT_TRUE(gLog.sizes.empty());
  MemPool other;
  std::vector<unsigned char> memory(8192);
  EXPECT_EQ(other.init(memory.data(), 8192, 16), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(other.initCustom(memory.data(), 8192, 64), RESULT_NO_RESOURCES);
  // Has to be restored before the last checks and the tear-down. The 10 bytes are still counted,
  // so the refused free changed nothing and the block can now be released properly.
  ZOLV::gGlobal = &pool_test::global_record();
  EXPECT_EQ(pool.usage[0], 10u);
  EXPECT_EQ(pool.free(block, kFile, 5, 0), RESULT_OK);
  EXPECT_EQ(pool.free(nullptr, kFile, 6, 0), RESULT_INVALID_ARGUMENT);
}
