// Region allocator: creation, placement, release, resizing, alignment, zeroed
// and independent allocations, statistics.
#include "mspace_check.h"
#include "zolv_dsp.h"
#include "zolv_mspace.h"
#include "zolv_mspace_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace ZOLV;
using namespace ZOLV::mspace_layout;

namespace {

// The parameters bind to the first record they see, for the whole process.
GlobalState gRecord{};

// Joins the problems into one string, a fresh indented line for each, for use behind a failed
// expectation. An empty list gives an empty string.
std::string describe(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    text += "\n  " + p;
  }
  return text;
}

// Memory for one space, placed at a chosen distance from chunk alignment. The object owns the
// storage, so it must outlive the space built in it. The bytes start uninitialised, and tests that
// compare memory take their own snapshot first.
class Region {
public:
  // `skew` bytes past a chunk-aligned address; `below` spare bytes before it.
  Region(size_t capacity, size_t skew = 0, size_t below = 64)
      : storage_(new char[capacity + below + 2 * kChunkAlign]) {
    // Skip the spare bytes, round up to the chunk alignment, then add the skew. Rounding costs at
    // most kChunkAlign - 1 bytes, so with a skew below kChunkAlign the extra 2 * kChunkAlign in
    // the allocation keeps base_ + capacity_ inside the storage.
    auto start = reinterpret_cast<uintptr_t>(storage_.get()) + below;
    start = (start + kAlignMask) & ~kAlignMask;
    base_ = reinterpret_cast<char*>(start) + skew;
    capacity_ = capacity;
  }
  char* base() const { return base_; }
  size_t capacity() const { return capacity_; }

private:
  std::unique_ptr<char[]> storage_;
  char* base_;
  size_t capacity_;
};

// Fixture that owns the regions and remembers the spaces created in them. Tests read allocator
// state directly through the helpers here, and the spaces from make() get a last consistency check
// when the test ends.
class MspaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    gGlobal = &gRecord;
    // An unknown option changes nothing but runs the parameter set-up, so
    // that tests may read the parameters before their first space.
    ASSERT_EQ(mspace_mallopt(0, 0), 0);
  }
  // Checks the spaces while regions_ is still alive, since the fixture's members are destroyed
  // later. A test may therefore leave blocks allocated, but it must leave the headers intact.
  void TearDown() override {
    for (void* space : spaces_) {
      auto problems = checkMspace(space);
      EXPECT_TRUE(problems.empty()) << describe(problems);
    }
  }

  // Builds a space in a new region and returns its handle, or null when creation is refused. The
  // region is kept either way, but a refused space is not queued for the final check.
  void* make(size_t capacity, size_t skew = 0) {
    regions_.push_back(std::make_unique<Region>(capacity, skew));
    Region& r = *regions_.back();
    void* space = create_mspace_with_base(r.base(), r.capacity(), 0);
    if (space != nullptr) {
      spaces_.push_back(space);
    }
    return space;
  }
  // The base of the region made last. After a second make() it no longer belongs to the first
  // space, so tests that need it work with one space.
  char* base() const { return regions_.back()->base(); }
  // The handle is itself a pointer to the space's state record, which lives at the start of the
  // region as the block of the first chunk.
  static RegionState* state(void* space) { return static_cast<RegionState*>(space); }
  static size_t chunkOf(void* block) { return chunkSize(blockToChunk(block)); }
  static void expectSound(void* space) {
    auto problems = checkMspace(space);
    EXPECT_TRUE(problems.empty()) << describe(problems);
  }
  // Top of a fresh space over an aligned base.
  static size_t freshTop(size_t capacity) { return capacity - kMinCapacity; }
  // Asserts the state of a space with nothing allocated: the top follows the state chunk directly,
  // and no victim or binned chunk exists. Tests that release everything use it to prove that the
  // free memory merged back into one piece.
  static void expectFresh(void* space, size_t topSize) {
    RegionState* m = state(space);
    EXPECT_EQ(m->topSize, topSize);
    EXPECT_EQ(m->top, chunkAt(blockToChunk(space), kStateChunkSize));
    EXPECT_EQ(m->victim, nullptr);
    EXPECT_EQ(m->victimSize, 0u);
    EXPECT_EQ(m->smallMap, 0u);
    EXPECT_EQ(m->treeMap, 0u);
    for (Chunk* root : m->treeBins) {
      EXPECT_EQ(root, nullptr);
    }
  }

  std::vector<std::unique_ptr<Region>> regions_;
  std::vector<void*> spaces_;
};

// ---- Creation ----

// The bin maps and sizes are whole words, which on LLP64 targets are wider
// than long: a scan of a narrower type drops the high half or counts from the
// wrong top and indexes past the bin tables. Checked against a plain loop.
TEST(MspaceBinIndex, LowestBitIsFoundInEveryPositionOfTheWord) {
  // The second pattern sets bit i and the bits above it: for i = 4 the bit is 16 and ~15 ends in
  // binary 10000. A scan from the wrong end would pass the single-bit check and fail this one.
  for (size_t i = 0; i < kWordBits; ++i) {
    size_t bit = size_t{1} << i;
    EXPECT_EQ(lowestBitIndex(bit), i) << "bit " << i << " alone";
    EXPECT_EQ(lowestBitIndex(~(bit - 1)), i) << "bit " << i << " and every bit above";
  }
}

TEST(MspaceBinIndex, TreeIndexMatchesTheBinBoundaries) {
  // Each power of two is split into two bins. k is the position of the top bit of x, and the bit
  // just below it in size picks the half: x = 4 or 5 gives k = 2 and bin 4, while x = 6 or 7 gives
  // bin 5.
  auto reference = [](size_t size) -> size_t {
    size_t x = size >> kTreeBinShift;
    if (x == 0) {
      return 0;
    }
    // Beyond 16 bits of x the sizes share the last bin, so the index stays inside the table
    // however large the size is.
    if (x > 0xFFFF) {
      return kTreeBinCount - 1;
    }
    size_t k = 0;
    while ((x >> (k + 1)) != 0) {
      ++k;
    }
    return (k << 1) + ((size >> (k + (kTreeBinShift - 1))) & 1);
  };
  for (size_t k = kTreeBinShift; k < kWordBits; ++k) {
    size_t low = size_t{1} << k;
    // The values probe both ends of each half-bin: the first size, the last of the lower half, the
    // first of the upper half, one in its middle and the last. The last is written low - 1 + low
    // because 2 * low would wrap to 0 at the highest bit.
    for (size_t size : {low, low + (low >> 1) - 1, low + (low >> 1), low + low / 4 * 3, low - 1 + low}) {
      size_t index = treeIndex(size);
      EXPECT_EQ(index, reference(size)) << "size " << size;
      EXPECT_LT(index, kTreeBinCount) << "size " << size;
    }
  }
}

TEST_F(MspaceTest, CapacitySweepFindsWhereCreationAndAllocationStart) {
  // Starts below the smallest accepted capacity and goes up byte by byte, so refusal, a top too
  // small to serve anything and the first few served blocks are all crossed.
  for (size_t capacity = kMinCapacity - 2 * kChunkAlign; capacity <= kMinCapacity + 4 * kMinChunk;
       ++capacity) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    void* space = make(capacity);
    if (capacity <= kMinCapacity) {
      EXPECT_EQ(space, nullptr);
      continue;
    }
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(state(space)->topSize, capacity - kMinCapacity);
    // The top must stay strictly larger than what it hands out.
    size_t served = 0;
    // A request of 0 bytes still takes a minimum chunk, so the count of successes measures the top
    // in units of kMinChunk.
    while (mspace_malloc(space, 0) != nullptr) {
      ++served;
    }
    // The -1 expresses the strict comparison. With kMinChunk = 16, a top of 16 serves (16 - 1) /
    // 16 = 0 blocks, 17 serves 1 and 33 serves 2. The top is at least 1 here, so the subtraction
    // cannot wrap.
    EXPECT_EQ(served, (capacity - kMinCapacity - 1) / kMinChunk);
  }
}

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
// The same limits in plain numbers: 464 bytes of state chunk and 40 bytes behind the top make 504,
// which must be exceeded. At 521 the top is 17, a 12-byte request takes 16 of it, and the 1 byte
// left serves nothing more.
TEST_F(MspaceTest, SmallestCapacities) {
  EXPECT_EQ(make(504), nullptr);
  void* tiny = make(505);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(state(tiny)->topSize, 1u);
  EXPECT_EQ(mspace_malloc(tiny, 0), nullptr);
  void* one = make(521);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(state(one)->topSize, 17u);
  EXPECT_NE(mspace_malloc(one, 12), nullptr);
  EXPECT_EQ(mspace_malloc(one, 0), nullptr);
}
#endif

// The region is only 256 bytes long, so creation has to reject these capacities before it writes
// anything. The fill pattern shows whether it did.
TEST_F(MspaceTest, CapacityAtTheUpperBoundIsRefusedWithoutWriting) {
  Region r(256);
  std::memset(r.base(), 0x5A, 256);
  // Unsigned negation: ~x + 1 is 0 - x, so the bound is the capacity at which adding kMinCapacity
  // and a page wraps to exactly 0.
  size_t bound = ~(kMinCapacity + gRecord.allocParams.page_size) + 1;
  EXPECT_EQ(create_mspace_with_base(r.base(), bound, 0), nullptr);
  EXPECT_EQ(create_mspace_with_base(r.base(), kMaxWord, 0), nullptr);
  EXPECT_EQ(create_mspace_with_base(r.base(), kMinCapacity, 0), nullptr);
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(static_cast<unsigned char>(r.base()[i]), 0x5A) << "byte " << i;
  }
}

// How far past a chunk-aligned address the region begins.
struct BaseCase {
  const char* label;
  size_t skew;
};

class MspaceBaseTest : public MspaceTest, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(MspaceBaseTest, HandleTopAndFirstBlocks) {
  const size_t capacity = 4096;
  const size_t skew = GetParam().skew;
  void* space = make(capacity, skew);
  ASSERT_NE(space, nullptr);
  // Bytes skipped at the start of the region so that blocks come out aligned. With 8-byte
  // alignment and a skew of 3 the gap is 5, and the handle lies at 5 + 8 = 13 from the base.
  const size_t gap = alignGap(base());
  EXPECT_EQ(static_cast<char*>(space), base() + gap + kBlockOffset);
  // The gap is paid for by the top, because the state chunk and the space behind the top have
  // fixed sizes. This is read before the first allocation, which shrinks the top.
  EXPECT_EQ(state(space)->topSize, capacity - kMinCapacity - gap);
  char* first = static_cast<char*>(mspace_malloc(space, 1));
  char* second = static_cast<char*>(mspace_malloc(space, 1));
  EXPECT_EQ(first, base() + gap + kStateChunkSize + kBlockOffset);
  EXPECT_EQ(second, first + kMinChunk);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % kChunkAlign, 0u);
#if !ZOLV_PRODUCT_LAYOUT
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % alignof(std::max_align_t), 0u);
#endif
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  // With no skew the first block is at 464 + 8 = 472, the second 16 bytes on at 488, and the two
  // minimum chunks have taken 32 bytes from the top.
  if (skew == 0) {
    EXPECT_EQ(static_cast<char*>(space), base() + 8);
    EXPECT_EQ(first, base() + 472);
    EXPECT_EQ(second, base() + 488);
    EXPECT_EQ(state(space)->topSize, capacity - 504 - 32);
  } else if (skew == 3) {
    EXPECT_EQ(static_cast<char*>(space), base() + 13);
    EXPECT_EQ(state(space)->topSize, capacity - 509 - 32);
  }
#endif
}

// Two sums hold in these figures: arena + hblkhd is the capacity, and so is uordblks + fordblks.
// The gap therefore counts as used memory, while the reserve behind the top counts as free.
TEST_P(MspaceBaseTest, FreshStatistics) {
  const size_t capacity = 10000;
  void* space = make(capacity, GetParam().skew);
  ASSERT_NE(space, nullptr);
  const size_t gap = alignGap(base());
  mallinfo_record info = mspace_mallinfo(space);
  EXPECT_EQ(info.arena, capacity - gap);
  EXPECT_EQ(info.ordblks, 1u);
  EXPECT_EQ(info.smblks, 0u);
  EXPECT_EQ(info.hblks, 0u);
  EXPECT_EQ(info.hblkhd, gap);
  EXPECT_EQ(info.usmblks, capacity);
  EXPECT_EQ(info.fsmblks, 0u);
  EXPECT_EQ(info.uordblks, kStateChunkSize + gap);
  EXPECT_EQ(info.fordblks, capacity - kStateChunkSize - gap);
  // The top alone, without the reserve behind it, so it is smaller than fordblks even though the
  // top is the sole free chunk.
  EXPECT_EQ(info.keepcost, capacity - kMinCapacity - gap);
  EXPECT_EQ(mspace_footprint(space), capacity);
  EXPECT_EQ(mspace_max_footprint(space), capacity);
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  if (gap == 0) {
    EXPECT_EQ(info.uordblks, 464u);
    EXPECT_EQ(info.fordblks, capacity - 464);
    EXPECT_EQ(info.keepcost, capacity - 504);
  }
#endif
}

// The last skew is one byte short of the next aligned address, which gives the smallest gap that
// is not zero.
INSTANTIATE_TEST_SUITE_P(Bases, MspaceBaseTest,
                         ::testing::Values(BaseCase{"aligned", 0}, BaseCase{"skew3", 3},
                                           BaseCase{"skewLast", kChunkAlign - 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Allocation ----

TEST_F(MspaceTest, RequestSizesAreTightAndUsable) {
  // Nothing is released in this test, so blocks come from the top in address order. That is what
  // makes b - a the size of the chunk that holds a.
  void* space = make(1 << 20);
  ASSERT_NE(space, nullptr);
  for (size_t bytes = 0; bytes <= 600; ++bytes) {
    SCOPED_TRACE("bytes " + std::to_string(bytes));
    char* a = static_cast<char*>(mspace_malloc(space, bytes));
    char* b = static_cast<char*>(mspace_malloc(space, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    size_t chunk = static_cast<size_t>(b - a);
    EXPECT_EQ(chunkOf(a), chunk);
    EXPECT_GE(chunk, kMinChunk);
    EXPECT_GE(chunk - kOverhead, bytes);
    // Above the minimum, less than one alignment step may be wasted. With 4-byte words, 13 bytes
    // take a 24-byte chunk, and 24 - 4 - 13 = 7 is below 8. Minimum chunks are exempt because they
    // may waste more.
    if (chunk > kMinChunk) {
      EXPECT_LT(chunk - kOverhead - bytes, kChunkAlign) << "chunk " << chunk << " is not the least";
    }
    // Every usable byte may be written without touching the next chunk's head.
    std::memset(a, 0xEE, chunk - kOverhead);
  }
  expectSound(space);
}

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
// The rule is bytes + 4, rounded up to a multiple of 8, with 16 as the floor. 12 + 4 is exactly
// 16, while 13 + 4 = 17 goes to 24; likewise 244 fits in 248 and 245 needs 256.
TEST_F(MspaceTest, RequestRuleOnFourByteWords) {
  struct Row {
    size_t bytes, chunk;
  };
  const Row rows[] = {{0, 16},  {1, 16},  {10, 16},   {11, 16},   {12, 16},    {13, 24},
                      {20, 24}, {21, 32}, {244, 248}, {245, 256}, {1000, 1008}};
  for (const Row& row : rows) {
    void* space = make(4096);
    ASSERT_NE(space, nullptr);
    void* block = mspace_malloc(space, row.bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(chunkOf(block), row.chunk) << "bytes " << row.bytes;
  }
}
#endif

TEST_F(MspaceTest, RequestsTooLargeFailAndChangeNothing) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  // Copies the state record, which holds the bins, maps, victim and top. A refused request has to
  // leave every byte of it as it was.
  std::vector<char> before(static_cast<char*>(space), static_cast<char*>(space) + sizeof(RegionState));
  // Covers both sides of the request limit, where padding could wrap to a small size, and a
  // request as large as the whole region, which is valid in itself but cannot fit.
  for (size_t bytes : {kMaxRequest, kMaxRequest + 1, kMaxWord, size_t{1} << 16, kMaxRequest - 1}) {
    EXPECT_EQ(mspace_malloc(space, bytes), nullptr) << bytes;
  }
  EXPECT_EQ(std::memcmp(before.data(), space, before.size()), 0);
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  EXPECT_EQ(mspace_malloc(space, 0xFFFFFFC0u), nullptr);
#endif
}

TEST_F(MspaceTest, TopOfExactlyTheRequestFails) {
  // The top is exactly one minimum chunk, and kMinChunk - kOverhead bytes need just that. The top
  // may not shrink to zero, so the request fails; one more byte of capacity is enough for it.
  void* exact = make(kMinCapacity + kMinChunk);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(mspace_malloc(exact, kMinChunk - kOverhead), nullptr);
  void* larger = make(kMinCapacity + kMinChunk + 1);
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(mspace_malloc(larger, kMinChunk - kOverhead), nullptr);
}

TEST_F(MspaceTest, SmallBinsAreLastInFirstOut) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  // The 8-byte blocks stay allocated as spacers. Without them the released blocks would merge with
  // each other or with the top and would not reach a bin as they are.
  void* a = mspace_malloc(space, 40);
  mspace_malloc(space, 8);
  void* b = mspace_malloc(space, 40);
  mspace_malloc(space, 8);
  mspace_free(space, a);
  EXPECT_EQ(mspace_malloc(space, 40), a);
  mspace_free(space, a);
  mspace_free(space, b);
  expectSound(space);
  EXPECT_EQ(mspace_malloc(space, 40), b);
  EXPECT_EQ(mspace_malloc(space, 40), a);
}

TEST_F(MspaceTest, NextSizeBinIsGivenWhole) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  size_t nb = requestToSize(40);
  // Asks for a chunk exactly one alignment step larger than a 40-byte request needs: with 4-byte
  // words 56 instead of 48. Splitting it would leave 8 bytes, less than a minimum chunk, so the
  // block is handed out with its spare bytes.
  char* a = static_cast<char*>(mspace_malloc(space, nb + kChunkAlign - kOverhead));
  mspace_malloc(space, 8);
  ASSERT_EQ(chunkOf(a), nb + kChunkAlign);
  mspace_free(space, a);
  EXPECT_EQ(mspace_malloc(space, 40), a);
  EXPECT_EQ(chunkOf(a), nb + kChunkAlign);
}

// A split made for a small request leaves its rest as the victim, which then
// serves small requests before the top, and grows by releases beside it.
TEST_F(MspaceTest, VictimComesFromSmallSplitsAndServesFirst) {
  // With 4-byte words the sizes are: a takes 208, the 50-byte request takes 56 and leaves a victim
  // of 152, and the 20-byte request takes 24 and leaves 128. The two releases bring it back to 152
  // and then to 208.
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  const size_t big = 200;
  char* a = static_cast<char*>(mspace_malloc(space, big));
  mspace_malloc(space, 8);
  const size_t aSize = chunkOf(a);
  mspace_free(space, a);
  // A plain release puts the chunk in a bin; it does not make it the victim.
  ASSERT_EQ(m->victim, nullptr);

  char* b = static_cast<char*>(mspace_malloc(space, 50));
  const size_t nb = requestToSize(50);
  EXPECT_EQ(b, a);
  EXPECT_EQ(reinterpret_cast<char*>(m->victim), a - kBlockOffset + nb);
  EXPECT_EQ(m->victimSize, aSize - nb);

  char* c = static_cast<char*>(mspace_malloc(space, 20));
  EXPECT_EQ(c, b + nb);
  EXPECT_EQ(m->victimSize, aSize - nb - requestToSize(20));
  expectSound(space);

  // Releasing the block right below the victim merges into it.
  mspace_free(space, c);
  EXPECT_EQ(reinterpret_cast<char*>(m->victim), c - kBlockOffset);
  EXPECT_EQ(m->victimSize, aSize - nb);
  // And so does the block below that: the victim moves down to b.
  mspace_free(space, b);
  EXPECT_EQ(reinterpret_cast<char*>(m->victim), b - kBlockOffset);
  EXPECT_EQ(m->victimSize, aSize);
  // The regrown chunk has the size it had in its bin at first, but it remains the victim and is
  // not filed again.
  EXPECT_EQ(m->smallMap, 0u);
}

// With 4-byte words both blocks take 208. The first request takes 48 from d and leaves a victim of
// 160; asking for 160 bytes then needs 168, which that victim cannot hold, so a is split and 40
// bytes become the new victim.
TEST_F(MspaceTest, OldVictimGoesBackToItsBinWhenReplaced) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  char* a = static_cast<char*>(mspace_malloc(space, 200));
  mspace_malloc(space, 8);
  char* d = static_cast<char*>(mspace_malloc(space, 200));
  mspace_malloc(space, 8);
  mspace_free(space, a);
  mspace_free(space, d);
  // Splitting d (first in its bin) leaves a victim; a request larger than
  // that victim splits a and moves the victim there.
  mspace_malloc(space, 40);
  Chunk* firstVictim = m->victim;
  size_t firstSize = m->victimSize;
  ASSERT_NE(firstVictim, nullptr);
  mspace_malloc(space, firstSize);
  EXPECT_NE(m->victim, firstVictim);
  // The displaced chunk must be found again by its own size, so the bit for that size's small bin
  // has to be set.
  EXPECT_NE(m->smallMap & (size_t{1} << (firstSize >> kSmallBinShift)), 0u);
  expectSound(space);
}

TEST_F(MspaceTest, LargeRequestTakesTheBestTreeFitAndKeepsTheVictim) {
  void* space = make(1 << 18);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  std::vector<char*> blocks;
  // Two requests are equal on purpose, so that two chunks of the same size share one place in the
  // tree. The spacers keep the released blocks from merging.
  for (size_t bytes : {1000, 700, 1500, 700, 640}) {
    blocks.push_back(static_cast<char*>(mspace_malloc(space, bytes)));
    mspace_malloc(space, 8);
  }
  for (char* b : blocks) {
    mspace_free(space, b);
  }
  expectSound(space);
  // 640 fits the 640 chunk exactly; 650 takes the older 700 chunk of the two
  // alike only if its ring order says so, but either 700 chunk beats 1000.
  EXPECT_EQ(mspace_malloc(space, 640), blocks[4]);
  char* got = static_cast<char*>(mspace_malloc(space, 650));
  EXPECT_TRUE(got == blocks[1] || got == blocks[3]);
  // What is left of a 700-byte chunk after serving 650: with 4-byte words 704 - 656 = 48. Unlike
  // the rest of a small request, it becomes an ordinary free chunk and the victim stays null.
  size_t rest = requestToSize(700) - requestToSize(650);
  if (rest >= kMinChunk) {
    Chunk* r = chunkAt(blockToChunk(got), requestToSize(650));
    EXPECT_EQ(chunkSize(r), rest);
    EXPECT_EQ(m->victim, nullptr);
  }
  expectSound(space);
}

// A tree chunk beats the victim only by fitting strictly better; a request
// served from a tree leaves the victim where it is.
TEST_F(MspaceTest, VictimServesLargeRequestsItFitsAsWell) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  // Subtracting kOverhead makes the chunks exactly 1024 and 1200 bytes in every layout, so the
  // remainders below can be compared without regard to word size.
  char* low = static_cast<char*>(mspace_malloc(space, 1024 - kOverhead));
  mspace_malloc(space, 0);
  char* high = static_cast<char*>(mspace_malloc(space, 1200 - kOverhead));
  mspace_malloc(space, 0);
  ASSERT_EQ(chunkOf(low), 1024u);
  ASSERT_EQ(chunkOf(high), 1200u);
  mspace_free(space, low);
  mspace_free(space, high);
  // A small request with no small bin to use splits the best tree chunk of
  // the lowest tree bin; its rest becomes the victim.
  EXPECT_EQ(mspace_malloc(space, 40), low);
  Chunk* victim = m->victim;
  ASSERT_EQ(reinterpret_cast<char*>(victim), low - kBlockOffset + requestToSize(40));
  const size_t victimSize = 1024 - requestToSize(40);
  ASSERT_EQ(m->victimSize, victimSize);

  // The victim leaves less over than the 1200-byte tree chunk would.
  const size_t nb = padRequest(900);
  // With 4-byte words the victim is 1024 - 48 = 976 and the request needs 904. The victim would
  // leave 72 and the tree chunk 296, so the victim wins.
  ASSERT_LT(victimSize - nb, 1200 - nb);
  EXPECT_EQ(mspace_malloc(space, 900), chunkToBlock(victim));
  EXPECT_EQ(m->victimSize, victimSize - nb);
  victim = m->victim;

  // Too large for the victim: the tree serves it and the victim stays.
  EXPECT_EQ(mspace_malloc(space, 1200 - kOverhead), high);
  EXPECT_EQ(m->victim, victim);
  EXPECT_EQ(m->victimSize, victimSize - nb);
}

// ---- Release ----

TEST_F(MspaceTest, BadReleasesChangeNothing) {
  // Passes free four pointers it must ignore, and compares the whole region after each one,
  // including the links kept inside free chunks.
  const size_t capacity = 1 << 14;
  void* space = make(capacity);
  ASSERT_NE(space, nullptr);
  char* a = static_cast<char*>(mspace_malloc(space, 64));
  char* b = static_cast<char*>(mspace_malloc(space, 64));
  char* c = static_cast<char*>(mspace_malloc(space, 64));
  char* big = static_cast<char*>(mspace_malloc(space, 512));
  ASSERT_TRUE(a && b && c && big);
  // The zeros make the word read as the header of big + 64 have a clear in-use bit. Without them
  // the outcome would depend on what the memory held before.
  std::memset(big, 0, 512);
  mspace_free(space, b);
  // Taken after b was released, so that the second release of b is compared with the state the
  // first one left.
  std::vector<char> snapshot(base(), base() + capacity);

  struct Row {
    const char* label;
    void* block;
  };
  const Row rows[] = {
      {"null", nullptr},
      {"below the region", base() - 32},
      {"in-use bit clear", big + 64},
      {"second release", b},
  };
  for (const Row& row : rows) {
    mspace_free(space, row.block);
    EXPECT_EQ(std::memcmp(snapshot.data(), base(), capacity), 0) << row.label;
    expectSound(space);
  }
}

struct OrderCase {
  const char* label;
  unsigned seed; // 0: in allocation order, 1: reversed, else shuffled
};

class MspaceOrderTest : public MspaceTest, public ::testing::WithParamInterface<OrderCase> {};

// Releases the same blocks in different orders. Merging with free neighbours on both sides must
// give a single top at the end, whichever block goes first.
TEST_P(MspaceOrderTest, ReleasingEverythingLeavesOnlyTheTop) {
  const size_t capacity = 1 << 20;
  void* space = make(capacity);
  ASSERT_NE(space, nullptr);
  // The fixed seed gives the same sizes in each order. Every seventh block may be up to 3999 bytes
  // and the others up to 299, about half of the capacity at worst, so no allocation should fail.
  std::mt19937 rng(12345);
  std::vector<void*> blocks;
  for (int i = 0; i < 600; ++i) {
    size_t bytes = i % 7 == 0 ? rng() % 4000 : rng() % 300;
    void* block = mspace_malloc(space, bytes);
    ASSERT_NE(block, nullptr);
    blocks.push_back(block);
  }
  if (GetParam().seed == 1) {
    std::reverse(blocks.begin(), blocks.end());
  } else if (GetParam().seed > 1) {
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(GetParam().seed));
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    mspace_free(space, blocks[i]);
    if (i % 50 == 0) {
      auto problems = checkMspace(space);
      ASSERT_TRUE(problems.empty()) << "after " << i << " releases" << describe(problems);
    }
  }
  expectFresh(space, freshTop(capacity));
}

INSTANTIATE_TEST_SUITE_P(Orders, MspaceOrderTest,
                         ::testing::Values(OrderCase{"forward", 0}, OrderCase{"reverse", 1},
                                           OrderCase{"shuffled7", 7}, OrderCase{"shuffled99", 99}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(MspaceTest, FirstReleaseAboveTheTrimLimitRetiresIt) {
  // The limit comes from the allocator's parameters, and the region is sized from it. Taking a
  // block of that size leaves a top below the limit, and giving it back lifts the top above it.
  const size_t threshold = gRecord.allocParams.trim_threshold;
  void* space = make(threshold + (1 << 20));
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  ASSERT_EQ(m->trimCheck, threshold);
  char* big = static_cast<char*>(mspace_malloc(space, threshold));
  char* small = static_cast<char*>(mspace_malloc(space, 100));
  // The small block lies between the big one and the top, so it goes first. The big block then
  // borders the top, and its release is the one that crosses the limit.
  mspace_free(space, small);
  EXPECT_EQ(m->trimCheck, threshold) << "the top is still below the limit";
  const size_t topBefore = m->topSize;
  mspace_free(space, big);
  // The region cannot be given back, so the check is switched off: no top can be larger than
  // kMaxWord. The footprint stays the same.
  EXPECT_EQ(m->trimCheck, kMaxWord);
  EXPECT_EQ(m->topSize, topBefore + requestToSize(threshold));
  EXPECT_EQ(mspace_footprint(space), threshold + (1 << 20));
}

TEST_F(MspaceTest, TrimRequestOnlyRetiresTheLimit) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  const size_t limit = m->trimCheck;
  ASSERT_NE(limit, kMaxWord);
  // A padding at or above the request limit is turned down before anything is touched, so the
  // limit survives. The result is 0 here as well as below, so trimCheck is what tells the two
  // cases apart.
  EXPECT_EQ(mspace_trim(space, kMaxRequest), 0);
  EXPECT_EQ(mspace_trim(space, kMaxWord), 0);
  EXPECT_EQ(m->trimCheck, limit);
  const size_t top = m->topSize;
  EXPECT_EQ(mspace_trim(space, 0), 0);
  EXPECT_EQ(m->trimCheck, kMaxWord);
  EXPECT_EQ(m->topSize, top);
  EXPECT_EQ(mspace_trim(space, 100), 0);
}

// A top whose size is not chunk-aligned must still read as free, so that a
// release right below it merges into it.
struct TopCase {
  // The skew and the capacity each make the top's size uneven, alone and together. For a capacity
  // of 6002 with 4-byte words the top is 6002 - 504 = 5498, which is 2 more than a multiple of 8.
  const char* label;
  size_t skew;
  size_t capacity;
};

class MspaceTopTest : public MspaceTest, public ::testing::WithParamInterface<TopCase> {};

TEST_P(MspaceTopTest, ReleaseBelowAnOddTopMergesIntoIt) {
  void* space = make(GetParam().capacity, GetParam().skew);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  const size_t fresh = m->topSize;
  // The flag shares a word with the size, so stray low bits of an uneven size must not show up as
  // the in-use bit. It is checked again after each allocation because the top then has a new place
  // and size.
  EXPECT_EQ(m->top->head & kInUse, 0u);
  std::vector<void*> blocks;
  for (size_t bytes : {100, 30, 700, 5}) {
    blocks.push_back(mspace_malloc(space, bytes));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_EQ(m->top->head & kInUse, 0u);
  }
  // Newest first, so that each released block lies directly below the top.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    mspace_free(space, *it);
    EXPECT_EQ(m->smallMap | m->treeMap, 0u) << "a release went to a bin instead of the top";
  }
  EXPECT_EQ(m->topSize, fresh);
  void* grown = mspace_malloc(space, 40);
  // The block lies right below the top, so growing it takes bytes from there, and the top must
  // again read as free.
  EXPECT_EQ(mspace_realloc(space, grown, 2000), grown);
  EXPECT_EQ(m->top->head & kInUse, 0u);
}

INSTANTIATE_TEST_SUITE_P(Tops, MspaceTopTest,
                         ::testing::Values(TopCase{"capacity6002", 0, 6002}, TopCase{"skew3", 3, 8192},
                                           TopCase{"skew5capacity6002", 5, 6002}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Resizing ----

TEST_F(MspaceTest, ResizeNullAllocates) {
  // Two identical fresh spaces, so that a null resize in one can be compared with a plain
  // allocation in the other by offset from the handle.
  void* one = make(4096);
  void* two = make(4096);
  ASSERT_TRUE(one && two);
  char* a = static_cast<char*>(mspace_realloc(one, nullptr, 100));
  char* b = static_cast<char*>(mspace_malloc(two, 100));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a - static_cast<char*>(one), b - static_cast<char*>(two));
  EXPECT_EQ(chunkOf(a), chunkOf(b));
}

TEST_F(MspaceTest, ResizeShrinksInPlace) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  char* a = static_cast<char*>(mspace_malloc(space, 100));
  // With 4-byte words the chunk is 104. Asking for 92 bytes needs 96, and the 8 bytes over cannot
  // form a chunk, so nothing changes. Asking for 40 needs 48, and the other 56 go to the top.
  const size_t top = m->topSize;
  // Freeing less than a minimum chunk keeps the chunk as it is.
  EXPECT_EQ(mspace_realloc(space, a, 100 - kChunkAlign), a);
  EXPECT_EQ(chunkOf(a), requestToSize(100));
  // The rest merges into the top right after the block.
  EXPECT_EQ(mspace_realloc(space, a, 40), a);
  EXPECT_EQ(chunkOf(a), requestToSize(40));
  EXPECT_EQ(m->topSize, top + requestToSize(100) - requestToSize(40));
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  EXPECT_EQ(m->topSize, top + 56);
#endif
  // Resizing to nothing keeps a minimum block.
  const size_t before = chunkOf(a);
  EXPECT_EQ(mspace_realloc(space, a, 0), a);
  // The chunk is cut down only if the rest can be a chunk itself. With 4-byte words 48 - 16 = 32
  // is enough, so 16 remain.
  EXPECT_EQ(chunkOf(a), before - kMinChunk >= kMinChunk ? kMinChunk : before);
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  EXPECT_EQ(chunkOf(a), 16u);
#endif
  EXPECT_NE(blockToChunk(a)->head & kInUse, 0u);
}

TEST_F(MspaceTest, ResizeShrinkRestMergesWithAFreeNeighbour) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  char* a = static_cast<char*>(mspace_malloc(space, 300));
  char* b = static_cast<char*>(mspace_malloc(space, 300));
  // Keeps the released b away from the top, so the rest of a has to merge with a binned chunk
  // instead. With 4-byte words the result is 2 * 304 - 48 = 560.
  mspace_malloc(space, 8);
  mspace_free(space, b);
  EXPECT_EQ(mspace_realloc(space, a, 40), a);
  Chunk* rest = chunkAt(blockToChunk(a), requestToSize(40));
  EXPECT_EQ(chunkSize(rest), requestToSize(300) * 2 - requestToSize(40));
  EXPECT_EQ(rest->head & kInUse, 0u);
}

TEST_F(MspaceTest, ResizeGrowsIntoTheTopWhileItStaysStrictlyLarger) {
  const size_t capacity = kMinCapacity + 1024;
  void* space = make(capacity);
  ASSERT_NE(space, nullptr);
  RegionState* m = state(space);
  char* a = static_cast<char*>(mspace_malloc(space, 100));
  std::memset(a, 0x3C, 100);
  const size_t old = chunkOf(a);
  // The block's chunk and the top together, which is 1024 here because the fresh top had that size
  // and a was cut from it.
  const size_t whole = old + m->topSize;
  // The largest request whose chunk is below old + top grows in place.
  size_t bytes = whole - kChunkAlign - kOverhead;
  ASSERT_LT(requestToSize(bytes), whole);
  EXPECT_EQ(mspace_realloc(space, a, bytes), a);
  EXPECT_EQ(m->topSize, whole - requestToSize(bytes));
  EXPECT_EQ(mspace_realloc(space, a, 100), a);
  // A chunk of exactly old + top must move, and nothing else can hold it.
  bytes = whole - kOverhead;
  ASSERT_EQ(requestToSize(bytes), whole);
  // A failed resize must leave the old block allocated and its contents as they were, since the
  // caller still owns it.
  std::vector<char> before(a, a + 100);
  EXPECT_EQ(mspace_realloc(space, a, bytes), nullptr);
  EXPECT_EQ(std::memcmp(before.data(), a, 100), 0);
  EXPECT_NE(blockToChunk(a)->head & kInUse, 0u);
}

TEST_F(MspaceTest, ResizeMovesAndKeepsContents) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  char* a = static_cast<char*>(mspace_malloc(space, 100));
  // Stops the first block from growing into the top, so the resize has to allocate, copy and
  // release.
  mspace_malloc(space, 8);
  for (int i = 0; i < 100; ++i) {
    a[i] = static_cast<char>(i ^ 0x5A);
  }
  char* b = static_cast<char*>(mspace_realloc(space, a, 1000));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(b[i], static_cast<char>(i ^ 0x5A)) << i;
  }
  // The old header can still be read because the region outlives the block, and nothing has been
  // allocated there since.
  EXPECT_EQ(blockToChunk(a)->head & kInUse, 0u) << "the old block is released";
}

TEST_F(MspaceTest, ResizeRefusesBadBlocksAndHugeSizes) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  char* a = static_cast<char*>(mspace_malloc(space, 100));
  char* big = static_cast<char*>(mspace_malloc(space, 400));
  // Zeros give big + 64 a header with a clear in-use bit, so the refusal does not depend on
  // leftover memory.
  std::memset(big, 0, 400);
  EXPECT_EQ(mspace_realloc(space, a, kMaxRequest), nullptr);
  EXPECT_EQ(mspace_realloc(space, a, kMaxWord), nullptr);
  EXPECT_EQ(chunkOf(a), requestToSize(100));
  EXPECT_EQ(mspace_realloc(space, big + 64, 10), nullptr) << "in-use bit clear";
  mspace_free(space, a);
  EXPECT_EQ(mspace_realloc(space, a, 10), nullptr) << "released block";
}

// ---- Aligned allocation ----

TEST_F(MspaceTest, AlignmentUpToTheChunkAlignmentIsPlainAllocation) {
  void* one = make(4096);
  void* two = make(4096);
  ASSERT_TRUE(one && two);
  // Each pass takes one block from both spaces, so equal offsets show that no extra bytes were
  // spent on alignment.
  for (size_t alignment : {size_t{0}, size_t{1}, kChunkAlign}) {
    char* a = static_cast<char*>(mspace_memalign(one, alignment, 50));
    char* b = static_cast<char*>(mspace_malloc(two, 50));
    EXPECT_EQ(a - static_cast<char*>(one), b - static_cast<char*>(two));
  }
}

TEST_F(MspaceTest, AlignedBlocksMeetTheEffectiveAlignment) {
  struct Row {
    size_t asked, effective;
  };
  // The alignment is raised to at least kMinChunk and then to the next power of two: 24 becomes
  // 32, 100 becomes 128, and three minimum chunks become four.
  const Row rows[] = {{kChunkAlign + 1, kMinChunk},
                      {kMinChunk, kMinChunk},
                      {24, 32},
                      {32, 32},
                      {100, 128},
                      {256, 256},
                      {4096, 4096},
                      {3 * kMinChunk, 4 * kMinChunk}};
  void* space = make(1 << 20);
  ASSERT_NE(space, nullptr);
  std::vector<void*> blocks;
  for (const Row& row : rows) {
    for (size_t bytes : {0, 1, 50, 300, 5000}) {
      void* block = mspace_memalign(space, row.asked, bytes);
      ASSERT_NE(block, nullptr) << row.asked << " " << bytes;
      size_t effective = std::max(row.effective, kMinChunk);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % effective, 0u) << row.asked << " " << bytes;
      EXPECT_GE(chunkOf(block) - kOverhead, bytes);
      // The trailer goes back unless it is a single minimum chunk.
      EXPECT_LE(chunkOf(block), requestToSize(bytes) + kMinChunk);
      std::memset(block, 0x77, bytes);
      blocks.push_back(block);
      auto problems = checkMspace(space);
      ASSERT_TRUE(problems.empty()) << describe(problems);
    }
  }
  for (void* block : blocks) {
    mspace_free(space, block);
  }
  // The pieces cut off before and after the aligned blocks were real free chunks, so releasing the
  // blocks leaves nothing behind but the top.
  expectFresh(space, freshTop(1 << 20));
}

TEST_F(MspaceTest, AlignmentsThatCannotBeMetGiveNull) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  const size_t top = state(space)->topSize;
  // One more than the highest power of two in a word. The next power of two does not fit, so
  // rounding up has to end in failure and not in a wrapped alignment.
  EXPECT_EQ(mspace_memalign(space, (kMaxWord >> 1) + 2, 10), nullptr);
  EXPECT_EQ(mspace_memalign(space, kMaxWord, 10), nullptr);
  // The size is below the limit on its own; the room added for alignment is what takes the request
  // out of range.
  EXPECT_EQ(mspace_memalign(space, 64, kMaxRequest - 64), nullptr);
  EXPECT_EQ(mspace_memalign(space, 64, kMaxRequest - 65), nullptr) << "more than the space holds";
  EXPECT_EQ(state(space)->topSize, top);
}

// ---- Zeroed allocation ----

TEST_F(MspaceTest, ZeroedAllocationClearsExactlyTheRequest) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  char* a = static_cast<char*>(mspace_malloc(space, 200));
  mspace_malloc(space, 8);
  // Fills the block with a visible pattern, so that the reused memory shows which bytes were
  // cleared.
  std::memset(a, 0xAB, 200);
  mspace_free(space, a);
  char* z = static_cast<char*>(mspace_calloc(space, 5, 10));
  ASSERT_EQ(z, a);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(z[i], 0) << i;
  }
  // Byte 50 is the first one past the 5 * 10 requested. It is usable, but zeroing stops before it,
  // so callers cannot count on zeros in the spare bytes.
  EXPECT_EQ(static_cast<unsigned char>(z[50]), 0xAB);
}

TEST_F(MspaceTest, ZeroedAllocationEdges) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  void* none = mspace_calloc(space, 0, 100);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(chunkOf(none), kMinChunk);
  // The product is 2 to the power of the word size and wraps to 0. Without an overflow check this
  // would come back as a minimum block. Both argument orders and two equal factors are tried.
  EXPECT_EQ(mspace_calloc(space, (kMaxWord >> 1) + 1, 2), nullptr);
  EXPECT_EQ(mspace_calloc(space, 2, (kMaxWord >> 1) + 1), nullptr);
  EXPECT_EQ(mspace_calloc(space, size_t{1} << (kWordBits / 2), size_t{1} << (kWordBits / 2)), nullptr);
  void* ok = mspace_calloc(space, 1000, 3);
  ASSERT_NE(ok, nullptr);
  EXPECT_GE(chunkOf(ok) - kOverhead, 3000u);
}

// ---- Independent allocations ----

TEST_F(MspaceTest, IndependentCountZero) {
  void* space = make(4096);
  ASSERT_NE(space, nullptr);
  void* mine[1];
  size_t sizes[1] = {10};
  // With no elements the caller's array comes back as it is. Without one, the function still
  // returns a block of minimum size that can be released, not null.
  EXPECT_EQ(mspace_independent_calloc(space, 0, 10, mine), mine);
  EXPECT_EQ(mspace_independent_comalloc(space, 0, sizes, mine), mine);
  void** alone = mspace_independent_calloc(space, 0, 10, nullptr);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(chunkOf(alone), kMinChunk);
}

TEST_F(MspaceTest, IndependentZeroedElementsAreAdjacentThenTheArray) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  // Dirty the memory the allocation will reuse.
  void* dirty = mspace_malloc(space, 2000);
  std::memset(dirty, 0xCD, 2000);
  mspace_free(space, dirty);
  const size_t count = 5;
  const size_t element = 20;
  void** array = mspace_independent_calloc(space, count, element, nullptr);
  ASSERT_NE(array, nullptr);
  // With 4-byte words each element takes 24 bytes, so the five start at 0, 24, 48, 72 and 96, and
  // the pointer array follows at 120.
  const size_t e = requestToSize(element);
  for (size_t i = 0; i < count; ++i) {
    char* block = static_cast<char*>(array[i]);
    EXPECT_EQ(block, static_cast<char*>(array[0]) + i * e);
    EXPECT_EQ(chunkOf(block), e);
    // Runs to the end of the usable bytes, beyond the requested size if the chunk has room to
    // spare.
    for (size_t k = 0; k < e - kOverhead; ++k) {
      ASSERT_EQ(block[k], 0) << i << " " << k;
    }
  }
  EXPECT_EQ(reinterpret_cast<char*>(array), static_cast<char*>(array[0]) + count * e);
  EXPECT_GE(chunkOf(array), requestToSize(count * sizeof(void*)));
  expectSound(space);
  // Each piece is a block of its own.
  mspace_free(space, array[2]);
  void* grown = mspace_realloc(space, array[4], 500);
  ASSERT_NE(grown, nullptr);
  mspace_free(space, array[0]);
  mspace_free(space, array[1]);
  mspace_free(space, array[3]);
  // The array is released after its last entry has been read, because it lives in the same space.
  // array[4] is not released again, since the resize already replaced it with grown.
  mspace_free(space, array);
  mspace_free(space, grown);
  expectFresh(space, freshTop(1 << 16));
}

TEST_F(MspaceTest, IndependentListSizesInOrderIntoTheCallersArray) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  // Unequal sizes show that each chunk is sized on its own. With 4-byte words they take 16, 104,
  // 304 and 16 bytes, so the blocks start at 0, 16, 120 and 424.
  size_t sizes[] = {10, 100, 300, 0};
  void* array[4];
  ASSERT_EQ(mspace_independent_comalloc(space, 4, sizes, array), array);
  char* at = static_cast<char*>(array[0]);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(array[i], at) << i;
    EXPECT_EQ(chunkOf(array[i]), requestToSize(sizes[i])) << i;
    // Writing up to the last usable byte would damage the next chunk's header if the pieces
    // overlapped; the check after the loop would report it.
    std::memset(array[i], 0x11, chunkOf(array[i]) - kOverhead);
    at += requestToSize(sizes[i]);
  }
  expectSound(space);
  for (void* block : array) {
    mspace_free(space, block);
  }
  expectFresh(space, freshTop(1 << 16));
}

TEST_F(MspaceTest, IndependentOverflowGivesNull) {
  void* space = make(1 << 16);
  ASSERT_NE(space, nullptr);
  const size_t top = state(space)->topSize;
  // Each size could pass alone, but the sum does not fit a word. The third entry is there to push
  // the total past the end, where it could look like a small request.
  size_t huge[] = {kMaxWord / 2, kMaxWord / 2, 64};
  void* array[3];
  EXPECT_EQ(mspace_independent_comalloc(space, 3, huge, array), nullptr);
  size_t wrap[] = {kMaxRequest - 64, kMaxRequest - 64};
  EXPECT_EQ(mspace_independent_comalloc(space, 2, wrap, array), nullptr);
  // The count times 16 is about twice the largest word, so the product has to be checked before
  // any memory is taken.
  EXPECT_EQ(mspace_independent_calloc(space, kMaxWord / 8, 16, nullptr), nullptr);
  EXPECT_EQ(mspace_independent_calloc(space, 3, kMaxWord, array), nullptr);
  EXPECT_EQ(state(space)->topSize, top);
}

// ---- Statistics ----

TEST_F(MspaceTest, StatisticsFollowTheChunks) {
  const size_t capacity = 1 << 16;
  void* space = make(capacity);
  ASSERT_NE(space, nullptr);
  void* a = mspace_malloc(space, 100);
  void* b = mspace_malloc(space, 300);
  void* c = mspace_malloc(space, 20);
  // Holds c apart from the top. Without it, c would merge into the top on release and the count of
  // free chunks would be one lower.
  mspace_malloc(space, 20);
  mspace_free(space, a);
  mspace_free(space, c);
  mallinfo_record info = mspace_mallinfo(space);
  // The free bytes are the two released chunks, the top and the reserve behind the top. With
  // 4-byte words the first two are 104 and 24.
  const size_t freeBytes = requestToSize(100) + requestToSize(20) + state(space)->topSize + kTopFootSize;
  EXPECT_EQ(info.arena, capacity);
  EXPECT_EQ(info.ordblks, 3u);
  EXPECT_EQ(info.fordblks, freeBytes);
  EXPECT_EQ(info.uordblks, capacity - freeBytes);
  EXPECT_EQ(info.keepcost, state(space)->topSize);
  EXPECT_EQ(info.usmblks, capacity);
  mspace_free(space, b);
  EXPECT_EQ(mspace_mallinfo(space).ordblks, 2u) << "a, b and c merged";
}

} // namespace
