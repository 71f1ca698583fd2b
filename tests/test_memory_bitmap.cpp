// Bitmap mode: set-up, block counts, allocation order and the search hint,
// group steps, set with lead and tail, reallocation in place and moving, a
// full pool, and what comes from and goes back to the global pool.
#include "pool_env.h"
#include "zolv_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using pool_test::GlobalPoolTest;
using pool_test::host_calls;
using ZOLV::BlockHeader;
using ZOLV::MemPool;

namespace {

// Runs a pool that hands out fixed-size blocks of a caller's range and keeps their state in a
// bitmap, one bit a block. A handle is a small record taken from the global pool, not an address
// in the range, so these tests check three things side by side: the bitmap, the record's fields
// and the global pool's usage. Most go through alloc, free and realloc; those on searching and
// marking call findFreeBlocks and set directly. The global pool must be up before the pool is
// initialised and until it is closed, and the fixture keeps that order.
constexpr const char* kFile = "../src/test_bitmap";
constexpr int kBlockSize = 64;

// Block k is bit k % 8 of byte k / 8, lowest bit first: block 13 is bit 5 of byte 1.
bool in_use(const MemPool& pool, int k) {
  return (pool.bitmap[k / 8] >> (k % 8)) & 1;
}

// One character a block in index order, so a failed comparison prints the layout and shows where
// it differs.
std::string used_blocks(const MemPool& pool) {
  std::string map;
  for (int k = 0; k < pool.blockCount; ++k) {
    map += in_use(pool, k) ? '#' : '.';
  }
  return map;
}

// Writing through a handle would overwrite this record. The caller's bytes start at blockIndex *
// kBlockSize in the range.
BlockHeader* record(void* handle) {
  return static_cast<BlockHeader*>(handle);
}

class BitmapPoolTest : public GlobalPoolTest {
protected:
  // Fills the range with a known byte, so that a write by the pool would show. The 128-block test
  // calls this a second time on a pool already set up, and the range may then move to new storage,
  // so don't keep a pointer into it across calls.
  void SetUpPool(int blocks) {
    range.assign(static_cast<size_t>(blocks) * kBlockSize, 0xAB);
    ASSERT_EQ(pool.initCustom(range.data(), static_cast<int>(range.size()), kBlockSize), RESULT_OK);
  }
  // The base goes first, because initCustom takes the bitmap and the lock's storage from the
  // global pool.
  void SetUp() override {
    GlobalPoolTest::SetUp();
    SetUpPool(64);
  }
  void TearDown() override {
    // Closed while the global pool still exists to take its storage back. One test has closed the
    // pool itself by then, so close must also accept a pool that is no longer in bitmap mode.
    pool.close();
    GlobalPoolTest::TearDown();
  }

  // The fixed file and line make a failed take recognisable: the host's report reads kFile
  // followed by "(1)".
  void* take(int size) { return pool.alloc(size, kFile, 1, 0, false); }
  // A failed ASSERT leaves only this helper, and the calling test runs on.
  void give(void* handle) { ASSERT_EQ(pool.free(handle, kFile, 2, 0), RESULT_OK); }

  std::vector<unsigned char> range;
  MemPool pool;
};

} // namespace

// ---- Set-up ----

struct InitCase {
  const char* label;
  int length;
  int blockSize;
  ZOLV_RESULT result;
  int blockCount; // -1: the pool is left as it was
};

class BitmapInitTest : public GlobalPoolTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(BitmapInitTest, CountsWholeBlocksInMultiplesOfFour) {
  const InitCase& c = GetParam();
  MemPool pool;
  // These made-up figures tell a reset from a field left alone: a successful initCustom clears
  // usage[0] but keeps apartUsage, and a refused one changes neither mode, usage nor callbacks.
  pool.apartUsage = 3;
  pool.usage[0] = 5;
  const ZOLV_RESULT result = pool.initCustom(nullptr, c.length, c.blockSize);
  EXPECT_EQ(result, c.result);
  if (c.blockCount < 0) {
    EXPECT_FALSE(pool.bitmapMode);
    EXPECT_EQ(pool.usage[0], 5u);
    EXPECT_EQ(pool.allocCallback, ZOLV::Memory_DefaultMalloc);
    EXPECT_EQ(globalPool().usage[0], 0u);
    pool.usage[0] = 0;
    return;
  }
  EXPECT_TRUE(pool.bitmapMode);
  // Whole blocks are counted first, then rounded down to a multiple of four. A length of 11 * 64 +
  // 63 = 767 holds 11 whole blocks of 64, which gives 8; 7 * 64 + 32 holds 7, which gives 4.
  EXPECT_EQ(pool.blockCount, c.blockCount);
  // The total covers the counted blocks, not the length passed in: 8 * 64 = 512 of those 767
  // bytes.
  EXPECT_EQ(pool.totalSize, c.blockCount * c.blockSize);
  EXPECT_LE(pool.totalSize, c.length);
  EXPECT_EQ(pool.usage[0], 0u);
  EXPECT_EQ(pool.apartUsage, 3u);
  // Bitmap mode runs without callbacks, since it only assigns parts of a range it was given.
  EXPECT_EQ(pool.allocCallback, nullptr);
  EXPECT_EQ(pool.reallocCallback, nullptr);
  EXPECT_EQ(pool.freeCallback, nullptr);
  EXPECT_NE(pool.lock, nullptr);
  EXPECT_NE(pool.lock, &gMemoryCrit);
  // The bitmap and the lock's storage come from the global pool.
  EXPECT_EQ(globalPool().usage[0], static_cast<uint32_t>((c.blockCount + 7) / 8 + gSizeofCriticalSection));
  EXPECT_EQ(pool.searchHint, 0);
  // The range starts null: the pool never touches it. Any run lies inside it.
  if (c.blockCount > 0) {
    void* whole = pool.alloc(pool.totalSize, kFile, 1, 0, false);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(record(whole)->blocks, c.blockCount);
    // A hint equal to blockCount means that no block is free.
    EXPECT_EQ(pool.searchHint, c.blockCount);
    EXPECT_EQ(pool.alloc(1, kFile, 2, 0, false), nullptr);
    // The record has to go back before close, which does not collect records still out; the final
    // check for zero global usage depends on it.
    EXPECT_EQ(pool.free(whole, kFile, 3, 0), RESULT_OK);
  }
  // One byte over the total fails, and so does a single byte when the length gave no blocks at
  // all.
  EXPECT_EQ(pool.alloc(pool.totalSize + 1, kFile, 4, 0, false), nullptr);
  pool.close();
  EXPECT_EQ(globalPool().usage[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BitmapInitTest,
    ::testing::Values(InitCase{"sixty_four_blocks", 64 * 100, 100, RESULT_OK, 64},
                      InitCase{"ten_blocks_give_eight", 10 * 64, 64, RESULT_OK, 8},
                      InitCase{"three_blocks_give_none", 3 * 64, 64, RESULT_OK, 0},
                      InitCase{"partial_last_block_not_counted", 7 * 64 + 32, 64, RESULT_OK, 4},
                      InitCase{"partial_block_past_a_multiple_of_four", 11 * 64 + 63, 64, RESULT_OK, 8},
                      InitCase{"one_byte_blocks", 1001, 1, RESULT_OK, 1000},
                      InitCase{"length_zero", 0, 64, RESULT_NO_RESOURCES, -1},
                      InitCase{"block_size_zero", 640, 0, RESULT_INVALID_ARGUMENT, -1},
                      InitCase{"block_size_negative", 640, -64, RESULT_INVALID_ARGUMENT, -1}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.label); });

// ---- Block counts ----

TEST_F(BitmapPoolTest, SizesRoundUpToWholeBlocks) {
  struct Row {
    int size;
    int blocks;
  };
  // Each row is freed before the next, so the last one finds all 64 blocks free. One byte over a
  // block costs a whole further block: 65 bytes take 2.
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{kBlockSize - 1, 1}, Row{kBlockSize, 1},
                         Row{kBlockSize + 1, 2}, Row{3 * kBlockSize, 3}, Row{64 * kBlockSize, 64}}) {
    SCOPED_TRACE(row.size);
    void* handle = take(row.size);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(record(handle)->blocks, row.blocks);
    EXPECT_EQ(record(handle)->size, row.size);
    EXPECT_EQ(pool.getSize(handle, kFile, 3), row.size);
    EXPECT_EQ(pool.blocksInUse, row.blocks);
    // Usage counts the bytes asked for, while blocksInUse counts what they occupy.
    EXPECT_EQ(pool.usage[0], static_cast<uint32_t>(row.size));
    give(handle);
    EXPECT_EQ(pool.blocksInUse, 0);
  }
  EXPECT_EQ(take(64 * kBlockSize + 1), nullptr);
  EXPECT_EQ(take(-1), nullptr);
  // The peak outlives the frees, and the two refused requests do not raise it. It was set by the
  // 64-block row, which filled its blocks exactly, hence no overhead.
  EXPECT_EQ(pool.blocksInUsePeak, 64);
  EXPECT_EQ(pool.peakBlockBytes, 64 * kBlockSize);
  EXPECT_EQ(pool.peakOverhead, 0);
}

TEST_F(BitmapPoolTest, BlockPeakRecordsOverheadAtThePeak) {
  void* a = take(100); // 2 blocks, 28 bytes of slack
  EXPECT_EQ(pool.blocksInUsePeak, 2);
  EXPECT_EQ(pool.peakBlockBytes, 128);
  EXPECT_EQ(pool.peakOverhead, 28);
  void* b = take(65); // 2 more blocks
  EXPECT_EQ(pool.peakBlockBytes, 256);
  // Overhead is block bytes less requested bytes at the moment of the peak: 4 * 64 = 256 less 100
  // + 65 = 165 leaves 91.
  EXPECT_EQ(pool.peakOverhead, 256 - 165);
  give(a);
  give(b);
  // This one wastes 54 bytes, but with 1 block in use against a peak of 4 it must not replace the
  // recorded overhead.
  void* c = take(10); // below the peak: nothing moves
  EXPECT_EQ(pool.blocksInUsePeak, 4);
  EXPECT_EQ(pool.peakOverhead, 256 - 165);
  give(c);
}

// ---- Allocation order and the search hint ----

TEST_F(BitmapPoolTest, AllocationsFollowTheHint) {
  void* one = take(1 * kBlockSize);
  void* two = take(2 * kBlockSize);
  void* three = take(3 * kBlockSize);
  EXPECT_EQ(record(one)->blockIndex, 0);
  EXPECT_EQ(record(two)->blockIndex, 1);
  EXPECT_EQ(record(three)->blockIndex, 3);
  // The hint is the index of the lowest free block. Blocks 0 to 5 are taken here, and freeing the
  // pair at 1 pulls it back to 1.
  EXPECT_EQ(pool.searchHint, 6);
  give(two);
  EXPECT_EQ(pool.searchHint, 1);
  void* single = take(1);
  EXPECT_EQ(record(single)->blockIndex, 1);
  EXPECT_EQ(pool.searchHint, 2);
  // Block 2 alone is too small for three blocks.
  void* later = take(3 * kBlockSize);
  // The search passes the hole at 2 and the used blocks 3 to 5, and finds its run at 6.
  EXPECT_EQ(record(later)->blockIndex, 6);
  // The hint stays at 2, since that block is still free; moving it past the new run would hide the
  // hole from later searches.
  EXPECT_EQ(pool.searchHint, 2);
  EXPECT_EQ(used_blocks(pool).substr(0, 10), "##.######.");
  for (void* handle : {one, single, three, later}) {
    give(handle);
  }
  EXPECT_EQ(pool.searchHint, 0);
  EXPECT_EQ(used_blocks(pool), std::string(64, '.'));
}

TEST_F(BitmapPoolTest, FindStepsOverFullGroupsOnly) {
  SetUpPool(128);
  // The arguments are first block, used or free, and count, so this fills blocks 0 to 63 and
  // leaves 64 to 127 free.
  pool.set(0, 1, 64);
  EXPECT_EQ(pool.searchHint, 64);
  EXPECT_EQ(pool.findFreeBlocks(0, 128, 1), 64);
  EXPECT_EQ(pool.findFreeBlocks(0, 128, 64), 64);
  // Only 64 free blocks remain, so a run of 65 fails rather than coming back short.
  EXPECT_EQ(pool.findFreeBlocks(0, 128, 65), -1);
  // The end is exclusive: block 64 is free but lies outside this search.
  EXPECT_EQ(pool.findFreeBlocks(0, 64, 1), -1);
  // A hole inside a group stops the step.
  pool.set(40, 0, 1);
  EXPECT_EQ(pool.findFreeBlocks(0, 128, 1), 40);
  // Starting at 41 leaves the hole at 40 behind, and a search does not wrap round to it.
  EXPECT_EQ(pool.findFreeBlocks(41, 128, 1), 64);
  EXPECT_EQ(pool.searchHint, 40);
  // The last group stands partly past the end: block by block up to the end.
  pool.set(64, 1, 63);
  // Blocks 64 to 126 are now used, so 127 is the only free one in this half.
  EXPECT_EQ(pool.findFreeBlocks(64, 128, 1), 127);
  EXPECT_EQ(pool.findFreeBlocks(64, 127, 1), -1);
  // An end beyond the pool does not add blocks: after 127 there is no second one to complete the
  // run.
  EXPECT_EQ(pool.findFreeBlocks(64, 1000, 2), -1);
  // A count of zero is met at once, so the start comes back unchecked, even for a used block such
  // as 17 or an index past the pool such as 200.
  EXPECT_EQ(pool.findFreeBlocks(17, 17, 0), 17);
  EXPECT_EQ(pool.findFreeBlocks(200, 300, 0), 200);
}

TEST_F(BitmapPoolTest, SetMarksLeadWholeBytesAndTail) {
  pool.set(5, 1, 40);
  EXPECT_EQ(used_blocks(pool), std::string(5, '.') + std::string(40, '#') + std::string(19, '.'));
  // Forty blocks from 5 split into a lead of 3 bits (blocks 5 to 7), four whole bytes (1 to 4) and
  // a tail of 5 bits (blocks 40 to 44).
  EXPECT_EQ(pool.bitmap[0], 0xE0);
  EXPECT_EQ(pool.bitmap[4], 0xFF);
  EXPECT_EQ(pool.bitmap[5], 0x1F);
  EXPECT_EQ(pool.searchHint, 0);
  pool.set(0, 1, 5);
  // Taking blocks 0 to 4 joins them to the run from 5 to 44, so the hint has to jump to 45 and not
  // stop at 5.
  EXPECT_EQ(pool.searchHint, 45);
  pool.set(7, 0, 30);
  EXPECT_EQ(used_blocks(pool),
            std::string(7, '#') + std::string(30, '.') + std::string(8, '#') + std::string(19, '.'));
  EXPECT_EQ(pool.searchHint, 7);
  // A run inside one group, and a count of zero.
  pool.set(33, 1, 2);
  pool.set(50, 1, 0);
  EXPECT_EQ(used_blocks(pool).substr(30, 8), "...##..#");
  EXPECT_EQ(used_blocks(pool)[50], '.');
  // Filling the hole at the hint moves the hint past the used blocks behind it.
  pool.set(7, 1, 26);
  // Blocks 7 to 32 are filled and 33 and 34 were already used, so the lowest free block is 35.
  EXPECT_EQ(pool.searchHint, 35);
  pool.set(35, 1, 2);
  EXPECT_EQ(pool.searchHint, 45);
  pool.set(0, 0, 64);
  EXPECT_EQ(used_blocks(pool), std::string(64, '.'));
  EXPECT_EQ(pool.searchHint, 0);
}

// ---- Full pool ----

TEST_F(BitmapPoolTest, FullPoolFailsUntilARunIsFreed) {
  std::vector<void*> handles;
  // 32 runs of 2 blocks use up all 64.
  for (int i = 0; i < 32; ++i) {
    handles.push_back(take(2 * kBlockSize));
    ASSERT_NE(handles.back(), nullptr) << i;
  }
  EXPECT_EQ(pool.searchHint, 64);
  EXPECT_EQ(take(1), nullptr);
  auto calls = host_calls();
  // Just one report: the 32 successful requests made none. Its second value is the size that was
  // asked for.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, std::string(kFile) + " (1)");
  EXPECT_EQ(calls[0].second, 1u);
  // A size of 0 needs no block and still gets a handle.
  void* empty = take(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(record(empty)->blocks, 0);
  give(empty);
  give(handles[20]);
  // The 21st run covers blocks 40 and 41, and 65 bytes need exactly those two again.
  EXPECT_EQ(pool.searchHint, 40);
  handles[20] = take(kBlockSize + 1);
  ASSERT_NE(handles[20], nullptr);
  EXPECT_EQ(record(handles[20])->blockIndex, 40);
  for (void* handle : handles) {
    give(handle);
  }
  EXPECT_EQ(pool.usage[0], 0u);
  EXPECT_EQ(pool.blocksInUse, 0);
}

// ---- Reallocation ----

TEST_F(BitmapPoolTest, ReallocGrowsInPlaceOrMovesWithoutCopying) {
  void* a = take(kBlockSize);
  void* b = take(kBlockSize);
  void* c = take(kBlockSize);
  // Leaves a at block 0 and c at block 2 with a hole between them, so a can grow by one block and
  // no further.
  give(b);
  // Grows into block 1 right after it.
  EXPECT_EQ(pool.realloc(a, 2 * kBlockSize, kFile, 3, 0), a);
  EXPECT_EQ(record(a)->blockIndex, 0);
  EXPECT_EQ(record(a)->blocks, 2);
  EXPECT_EQ(record(a)->size, 2 * kBlockSize);
  EXPECT_EQ(pool.searchHint, 3);
  // No room after it: moves to the lowest run that fits, block 3, keeping the handle.
  std::memset(range.data(), 0x11, 2 * kBlockSize);
  // The old run holds 0x11 and the place it will move to holds 0x22, so a copy made by the pool
  // would show in the new run.
  std::memset(range.data() + 3 * kBlockSize, 0x22, 4 * kBlockSize);
  EXPECT_EQ(pool.realloc(a, 4 * kBlockSize, kFile, 4, 0), a);
  EXPECT_EQ(record(a)->blockIndex, 3);
  EXPECT_EQ(record(a)->blocks, 4);
  EXPECT_EQ(used_blocks(pool).substr(0, 8), "..#####.");
  EXPECT_EQ(pool.searchHint, 0);
  // The pool moves only its bookkeeping. A caller that wants its data kept has to compare
  // blockIndex before and after and move the bytes itself.
  for (int i = 0; i < 4 * kBlockSize; ++i) {
    ASSERT_EQ(range[3 * kBlockSize + i], 0x22) << i;
  }
  // Shrinking stays in place.
  EXPECT_EQ(pool.realloc(a, 1, kFile, 5, 0), a);
  EXPECT_EQ(record(a)->blockIndex, 3);
  EXPECT_EQ(record(a)->blocks, 1);
  EXPECT_EQ(pool.blocksInUse, 2);
  // One full block for c plus the single byte a now asks for.
  EXPECT_EQ(pool.usage[0], static_cast<uint32_t>(kBlockSize + 1));
  // A null handle allocates.
  void* d = pool.realloc(nullptr, 2 * kBlockSize, kFile, 6, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(record(d)->blockIndex, 0);
  give(a);
  give(c);
  give(d);
  EXPECT_EQ(pool.blocksInUse, 0);
  // 64 blocks need 8 bitmap bytes; with these and the lock's storage alone left, every record has
  // gone back.
  EXPECT_EQ(globalPool().usage[0], static_cast<uint32_t>(8 + gSizeofCriticalSection));
}

TEST_F(BitmapPoolTest, ReallocWithNoRoomLeavesEverythingAsItWas) {
  void* a = take(10 * kBlockSize);
  void* b = take(50 * kBlockSize);
  // A copy of the pool object's own bytes, so that one comparison covers its counters, peaks and
  // hint together. The bitmap lies outside the object and is compared separately.
  const std::vector<unsigned char> poolBefore(reinterpret_cast<unsigned char*>(&pool),
                                              reinterpret_cast<unsigned char*>(&pool) + sizeof pool);
  const std::string mapBefore = used_blocks(pool);
  const BlockHeader recordBefore = *record(a);
  const uint32_t globalBefore = globalPool().usage[0];
  // Growing to 15 blocks needs 5 more right behind a, where b begins, and only blocks 60 to 63 are
  // free elsewhere. The next request exceeds the whole pool.
  EXPECT_EQ(pool.realloc(a, 15 * kBlockSize, kFile, 7, 0), nullptr);
  EXPECT_EQ(pool.realloc(a, 65 * kBlockSize, kFile, 8, 0), nullptr);
  EXPECT_EQ(std::memcmp(&pool, poolBefore.data(), sizeof pool), 0);
  EXPECT_EQ(used_blocks(pool), mapBefore);
  EXPECT_EQ(std::memcmp(record(a), &recordBefore, sizeof recordBefore), 0);
  EXPECT_EQ(globalPool().usage[0], globalBefore);
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The report carries the new total size, not the growth.
  EXPECT_EQ(calls[0].second, static_cast<uintptr_t>(15 * kBlockSize));
  give(a);
  give(b);
}

TEST_F(BitmapPoolTest, CallocZeroesNothing) {
  void* handle = pool.calloc(3 * kBlockSize, kFile, 9, 0);
  ASSERT_NE(handle, nullptr);
  // Even calloc leaves the range as it was, so in bitmap mode a caller must clear its own blocks.
  for (unsigned char byte : range) {
    ASSERT_EQ(byte, 0xAB);
  }
  give(handle);
}

// ---- Header records and the global pool ----

namespace {
bool gFailGlobal = false;
// Passes requests on until the flag is set, so the global pool can be made to fail for a single
// call.
void* failing_malloc(unsigned int size, unsigned int memtype) {
  return gFailGlobal ? nullptr : ZOLV::Memory_DefaultMalloc(size, memtype);
}
} // namespace

TEST_F(BitmapPoolTest, MissingHeaderRecordGivesTheRunBack) {
  void* first = take(kBlockSize);
  gFailGlobal = true;
  globalPool().allocCallback = failing_malloc;
  EXPECT_EQ(take(5 * kBlockSize), nullptr);
  gFailGlobal = false;
  // Only the first block is still marked: a failure to get the record must leave no trace of the
  // five-block run in the bitmap, hint or counters.
  EXPECT_EQ(used_blocks(pool).substr(0, 8), "#.......");
  EXPECT_EQ(pool.searchHint, 1);
  EXPECT_EQ(pool.blocksInUse, 1);
  EXPECT_EQ(pool.usage[0], static_cast<uint32_t>(kBlockSize));
  // One report from the global pool for the record, one from this pool.
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 2u);
  // This text names the pool's own request for the record, including the line number it passes, so
  // it must change together with that call.
  EXPECT_EQ(calls[0].text, "../src/zolv_memory (692)");
  EXPECT_EQ(calls[0].second, 16u);
  EXPECT_EQ(calls[1].text, std::string(kFile) + " (1)");
  EXPECT_EQ(calls[1].second, static_cast<uintptr_t>(5 * kBlockSize));
  give(first);
}

TEST_F(BitmapPoolTest, RecordsAndBitmapComeFromTheGlobalPool) {
  const uint32_t setUpBytes = static_cast<uint32_t>(64 / 8 + gSizeofCriticalSection);
  EXPECT_EQ(globalPool().usage[0], setUpBytes);
  void* a = take(1);
  void* b = take(1);
  // Two records of 16 bytes each, although each handle asked for only 1 byte.
  EXPECT_EQ(globalPool().usage[0], setUpBytes + 32);
  EXPECT_EQ(pool.usage[0], 2u);
  give(a);
  EXPECT_EQ(globalPool().usage[0], setUpBytes + 16);
  // close gives back the bitmap and the lock's storage, not the records still out.
  pool.close();
  EXPECT_FALSE(pool.bitmapMode);
  EXPECT_EQ(pool.bitmap, nullptr);
  EXPECT_EQ(pool.lock, nullptr);
  EXPECT_EQ(globalPool().usage[0], 16u);
  // After close the pool no longer knows this handle, but the record is an ordinary global
  // allocation and can be freed there.
  EXPECT_EQ(globalPool().free(b, kFile, 10, 0), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);
  // Any mode can follow bitmap mode: the pool works on the default callbacks again.
  void* plain = take(100);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(pool.getSize(plain, kFile, 11), 100);
  give(plain);
}
