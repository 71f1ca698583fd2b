// C entry points on the global pool and the shared-allocation holder.
#include "pool_env.h"
#include "zolv_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using pool_test::GlobalPoolTest;
using pool_test::host_calls;
using ZOLV::MemSingleton;

namespace {

// Checks that the C functions for allocating, clearing, resizing and freeing reach the global pool
// through gGlobal and its memPool pointer, and how several holders share one block. The fixture
// puts a counting allocator into the global pool, and its file-level counters and failure switch
// tell whether a request got that far. Tests that unhook the global pool must hook it up again
// before they free what they hold.
constexpr const char* kFile = "../src/test_entry";

int gAllocCalls = 0;
unsigned int gLastType = 0;
bool gFail = false;

// Counts a request before deciding to refuse it, so gAllocCalls includes failures. The fill makes
// fresh memory non-zero, without which the calloc check could pass by luck.
void* counting_malloc(unsigned int size, unsigned int memtype) {
  ++gAllocCalls;
  gLastType = memtype;
  if (gFail) {
    return nullptr;
  }
  void* block = std::malloc(size);
  std::memset(block, 0xCD, size);
  return block;
}

class EntryTest : public GlobalPoolTest {
protected:
  void SetUp() override {
    GlobalPoolTest::SetUp();
    gAllocCalls = 0;
    gFail = false;
    // Starts at a value other than 0, so that a recorded type of 0 must have come from a call.
    gLastType = 0xFFFFFFFFu;
    globalPool().allocCallback = counting_malloc;
  }
};

} // namespace

TEST_F(EntryTest, EntryPointsGoToTheGlobalPoolWithTypeZero) {
  void* block = ZOLV_Memory_allocC(24, kFile, 1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(gLastType, 0u);
  EXPECT_EQ(globalPool().usage[0], 24u);
  EXPECT_EQ(globalPool().getSize(block, kFile, 2), 24);
  // Plain allocation hands the block over as the allocator filled it.
  EXPECT_EQ(static_cast<unsigned char*>(block)[0], 0xCD);
  EXPECT_EQ(ZOLV_Memory_freeC(block, kFile, 3), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);

  auto* zeroed = static_cast<unsigned char*>(ZOLV_Memory_callocC(33, kFile, 4));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(zeroed[i], 0) << i;
  }
  // Five bytes include the terminator, which the string comparison after the resize relies on.
  std::memcpy(zeroed, "held", 5);
  auto* grown = static_cast<char*>(ZOLV_Memory_reallocC(zeroed, 4000, kFile, 5));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "held");
  // The new size replaces the old 33 in the usage; it is not added to it.
  EXPECT_EQ(globalPool().usage[0], 4000u);
  EXPECT_EQ(ZOLV_Memory_freeC(grown, kFile, 6), RESULT_OK);

  // A null block makes reallocation an allocation.
  void* fresh = ZOLV_Memory_reallocC(nullptr, 12, kFile, 7);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(globalPool().usage[0], 12u);
  EXPECT_EQ(ZOLV_Memory_freeC(fresh, kFile, 8), RESULT_OK);
  EXPECT_EQ(globalPool().apartUsage, 0u);
  EXPECT_EQ(globalPool().usage[0], 0u);
}

TEST_F(EntryTest, FailuresPassThroughWithTheCallSite) {
  gFail = true;
  EXPECT_EQ(ZOLV_Memory_allocC(10, kFile, 11), nullptr);
  EXPECT_EQ(ZOLV_Memory_callocC(20, kFile, 12), nullptr);
  EXPECT_EQ(ZOLV_Memory_reallocC(nullptr, 30, kFile, 13), nullptr);
  auto calls = host_calls();
  // One report for each failed call, in call order, naming the caller's file and line rather than
  // a place inside the entry points.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text, std::string(kFile) + " (11)");
  EXPECT_EQ(calls[1].text, std::string(kFile) + " (12)");
  EXPECT_EQ(calls[2].text, std::string(kFile) + " (13)");
  EXPECT_EQ(calls[2].second, 30u);
}

TEST_F(EntryTest, NoGlobalPoolFailsCleanly) {
  // Taken while the pool is still there and held throughout: the refused realloc and free must
  // leave it valid for the last free.
  void* block = ZOLV_Memory_allocC(10, kFile, 1);
  pool_test::global_record().memPool = nullptr;
  EXPECT_EQ(ZOLV_Memory_allocC(10, kFile, 2), nullptr);
  EXPECT_EQ(ZOLV_Memory_callocC(10, kFile, 3), nullptr);
  EXPECT_EQ(ZOLV_Memory_reallocC(block, 20, kFile, 4), nullptr);
  EXPECT_EQ(ZOLV_Memory_freeC(block, kFile, 5), RESULT_INVALID_ARGUMENT);
  // First only the pool pointer was null, now the global record itself is; each must be checked
  // before it is followed.
  ZOLV::gGlobal = nullptr;
  EXPECT_EQ(ZOLV_Memory_allocC(10, kFile, 6), nullptr);
  EXPECT_EQ(ZOLV_Memory_freeC(block, kFile, 7), RESULT_INVALID_ARGUMENT);
  MemSingleton shared{};
  EXPECT_EQ(shared.alloc(10, kFile, 8), nullptr);
  EXPECT_EQ(shared.useCount, 1);
  shared.free(kFile, 9);
  EXPECT_EQ(shared.useCount, 0);
  // Both pointers go back before the last free, which needs the pool.
  ZOLV::gGlobal = &pool_test::global_record();
  pool_test::global_record().memPool = &globalPool();
  // Only the very first request reached the allocator.
  EXPECT_EQ(gAllocCalls, 1);
  EXPECT_EQ(ZOLV_Memory_freeC(block, kFile, 10), RESULT_OK);
}

// ---- Shared allocation ----

TEST_F(EntryTest, HoldersShareTheFirstBlock) {
  static MemSingleton shared; // static storage starts empty
  void* first = shared.alloc(100, kFile, 1);
  void* second = shared.alloc(200, kFile, 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(gAllocCalls, 1);
  // The second request's 200 bytes are ignored: a later holder gets a block of the size the first
  // one asked for.
  EXPECT_EQ(globalPool().getSize(first, kFile, 3), 100);
  EXPECT_EQ(shared.useCount, 2);
  // The count drops from 2 to 1, so the block stays; the free that reaches 0 releases it.
  shared.free(kFile, 4);
  EXPECT_EQ(shared.data, first);
  EXPECT_EQ(globalPool().usage[0], 100u);
  shared.free(kFile, 5);
  EXPECT_EQ(shared.data, nullptr);
  EXPECT_EQ(shared.useCount, 0);
  EXPECT_EQ(globalPool().usage[0], 0u);
  // Freeing an empty holder changes nothing.
  shared.free(kFile, 6);
  EXPECT_EQ(shared.useCount, 0);
  EXPECT_EQ(shared.data, nullptr);
}

TEST_F(EntryTest, FailedFirstAllocationStillCountsAHolder) {
  MemSingleton shared{};
  gFail = true;
  EXPECT_EQ(shared.alloc(64, kFile, 1), nullptr);
  EXPECT_EQ(shared.useCount, 1);
  gFail = false;
  // No new attempt is made although the allocator works again: only a count of 0 leads to an
  // allocation, and the failed first call has already raised it to 1.
  EXPECT_EQ(shared.alloc(64, kFile, 2), nullptr);
  EXPECT_EQ(shared.useCount, 2);
  EXPECT_EQ(gAllocCalls, 1);
  ASSERT_EQ(host_calls().size(), 1u);
  // Holders that received null must free as well. Only when both have done so is the count back at
  // 0, and the next alloc tries afresh.
  shared.free(kFile, 3);
  shared.free(kFile, 4);
  EXPECT_EQ(shared.useCount, 0);
  void* block = shared.alloc(64, kFile, 5);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(gAllocCalls, 2);
  shared.free(kFile, 6);
  EXPECT_EQ(globalPool().usage[0], 0u);
}
