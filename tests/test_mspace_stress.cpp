// Region allocator under a long seeded run of mixed operations: the checker
// runs every few hundred steps, every block carries a pattern that is
// verified before it is resized or released, and the byte count in use is
// reconciled with the statistics; at the end the space must be as new.
#include "mspace_check.h"
#include "zolv_dsp.h"
#include "zolv_mspace.h"
#include "zolv_mspace_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ZOLV;
using namespace ZOLV::mspace_layout;

namespace {

// Drives one 16 MiB space with random operations spread over a table of slots. Each step picks a
// slot: an empty one goes to allocateInto, an occupied one to releaseOrResize. Blocks are filled
// with a pattern derived from a fresh tag, so a stray write by the allocator or an overlap of two
// blocks shows when verify reads them back. All choices come from one generator, so a seed replays
// its run. The test at the end empties the table and compares the space with a newly made one.
GlobalState gRecord{};

constexpr size_t kCapacity = size_t{16} << 20;
constexpr size_t kSlots = 2048;
#if defined(__SANITIZE_THREAD__)
// The allocator is single-threaded: the thread checker has nothing to find
// here, and a hundred thousand operations under it took 45 s. The plain and
// the address-checked builds run the full million.
constexpr long kOperations = 20'000;
#elif defined(ZOLV_TEST_EMULATED_CPU)
// Under an instruction emulator an operation costs some twenty times more;
// the native x86_64 build runs the same 64-bit layout a million times.
constexpr long kOperations = 200'000;
#else
constexpr long kOperations = 1'000'000;
#endif
// Divides each of the operation counts above, so the last operation of a run is checked too.
constexpr long kCheckEvery = 400;

// A null block marks the slot as empty. The size cannot serve for that, because live blocks of
// size 0 occur; it is the size asked for, not that of the chunk.
struct Slot {
  char* block = nullptr;
  size_t size = 0;
  uint32_t tag = 0;
};

class Stress {
public:
  Stress(uint32_t seed, void* space) : rng_(seed), space_(space) {}

  std::mt19937 rng_;
  void* space_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  uint32_t nextTag_ = 1;

  // Gives 0 to n - 1. The output of mt19937 is fixed by the C++ standard while that of the library
  // distributions is not, so the plain remainder gives the same numbers everywhere.
  size_t pick(size_t n) { return n == 0 ? 0 : rng_() % n; }

  // Mostly small, some medium, a few up to 1 MiB.
  size_t pickSize() {
    // Of 1000 draws, about 700 give 0 to 256 bytes, 265 give 257 to 16640, 33 give 16384 to 131071
    // and 2 give 131072 to 1048576.
    size_t r = pick(1000);
    if (r < 700) {
      return pick(257);
    }
    if (r < 965) {
      return 257 + pick(16 * 1024);
    }
    if (r < 998) {
      return 16 * 1024 + pick(112 * 1024);
    }
    return 128 * 1024 + pick(896 * 1024 + 1);
  }

  // Tag 1 gives 0x9E ^ 0xA5 = 0x3B. The factor is even, so tags 128 apart share a byte; the tag
  // that fill stores at the front tells such blocks apart.
  static unsigned char fillByte(uint32_t tag) { return static_cast<unsigned char>((tag * 0x9E) ^ 0xA5); }

  void fill(Slot& s) {
    s.tag = nextTag_++;
    std::memset(s.block, fillByte(s.tag), s.size);
    if (s.size >= sizeof s.tag) {
      std::memcpy(s.block, &s.tag, sizeof s.tag);
    }
  }

  // Checks the first `n` bytes of the slot's pattern.
  ::testing::AssertionResult verify(const Slot& s, size_t n) const {
    unsigned char tagBytes[sizeof s.tag];
    std::memcpy(tagBytes, &s.tag, sizeof s.tag);
    // Depends on the size at the time of filling, not on n: a 10-byte block cut to 2 bytes must
    // still begin with the first two bytes of its tag.
    const bool tagged = s.size >= sizeof s.tag;
    const unsigned char fillWith = fillByte(s.tag);
    for (size_t i = 0; i < n; ++i) {
      unsigned char want = tagged && i < sizeof s.tag ? tagBytes[i] : fillWith;
      if (static_cast<unsigned char>(s.block[i]) != want) {
        return ::testing::AssertionFailure()
               << "byte " << i << " of block " << s.tag << " (size " << s.size << ") overwritten";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The alignment a block must really have: requests above kChunkAlign are rounded up by doubling
  // from kMinChunk, so with a kMinChunk of 32, asking for 600 calls for 1024.
  static size_t effectiveAlignment(size_t asked) {
    if (asked <= kChunkAlign) {
      return kChunkAlign;
    }
    size_t a = kMinChunk;
    while (a < asked) {
      a <<= 1;
    }
    return a;
  }

  void place(size_t index, void* block, size_t size) {
    Slot& s = slots_[index];
    s.block = static_cast<char*>(block);
    s.size = size;
    fill(s);
  }

  // Finds free slots for the pieces of an independent allocation, after the
  // slot already chosen.
  std::vector<size_t> emptySlots(size_t first, size_t n) {
    // The first slot is taken on trust from the caller, which has found it empty. The search wraps
    // round the table and may return fewer than n.
    std::vector<size_t> found{first};
    for (size_t k = 1; k < kSlots && found.size() < n; ++k) {
      size_t i = (first + k) % kSlots;
      if (slots_[i].block == nullptr) {
        found.push_back(i);
      }
    }
    return found;
  }

  void allocateInto(size_t index) {
    // Out of 100 draws, 55 go to malloc, 10 to calloc, 10 to memalign, 13 to independent_calloc
    // and 12 to independent_comalloc. A null result is accepted as a full space and leaves the
    // slot empty.
    size_t r = pick(100);
    if (r < 55) {
      size_t size = pickSize();
      if (void* b = mspace_malloc(space_, size)) {
        place(index, b, size);
      }
    } else if (r < 65) {
      size_t count = 1 + pick(8);
      // The division drops the remainder, so the slot records count * element: 100 bytes over 8
      // elements gives 12 each and 96 in all.
      size_t element = pickSize() / count;
      auto* b = static_cast<char*>(mspace_calloc(space_, count, element));
      if (b != nullptr) {
        for (size_t i = 0; i < count * element; ++i) {
          ASSERT_EQ(b[i], 0) << "zeroed allocation byte " << i;
        }
        place(index, b, count * element);
      }
    } else if (r < 75) {
      // Powers of two from 8 to 4096. A quarter of them are then raised by 1 to asked - 1, which
      // lands strictly between two powers, such as 9 to 15 for 8.
      size_t asked = size_t{1} << (3 + pick(10));
      if (pick(4) == 0) {
        asked += 1 + pick(asked - 1);
      }
      size_t size = pickSize();
      if (void* b = mspace_memalign(space_, asked, size)) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % effectiveAlignment(asked), 0u) << "alignment " << asked;
        place(index, b, size);
      }
    } else {
      independentInto(index, r < 88);
    }
  }

  void independentInto(size_t index, bool zeroed) {
    size_t count = 1 + pick(6);
    std::vector<size_t> where = emptySlots(index, count + 1);
    // Giving up before the allocation matters: a piece without a slot would never be freed, and
    // reconcile would find more bytes in use than the slots explain.
    if (where.size() < count + 1) {
      return;
    }
    if (zeroed) {
      size_t element = pick(400);
      void** array = mspace_independent_calloc(space_, count, element, nullptr);
      if (array == nullptr) {
        return;
      }
      for (size_t i = 0; i < count; ++i) {
        for (size_t k = 0; k < element; ++k) {
          ASSERT_EQ(static_cast<char*>(array[i])[k], 0) << "independent element " << i << " byte " << k;
        }
      }
      // The elements are placed before the pointer array, because place fills a block with its
      // pattern and would wipe out the pointers still to be read.
      for (size_t i = 0; i < count; ++i) {
        place(where[i], array[i], element);
      }
      // The carved pointer array is a block of its own.
      place(where[count], array, count * sizeof(void*));
    } else {
      std::vector<size_t> sizes(count);
      for (size_t& s : sizes) {
        s = pick(3) == 0 ? pickSize() : pick(200);
      }
      std::vector<void*> array(count);
      if (mspace_independent_comalloc(space_, count, sizes.data(), array.data()) == nullptr) {
        return;
      }
      for (size_t i = 0; i < count; ++i) {
        place(where[i], array[i], sizes[i]);
      }
    }
  }

  void releaseOrResize(size_t index) {
    Slot& s = slots_[index];
    ASSERT_TRUE(verify(s, s.size));
    if (pick(100) < 60) {
      mspace_free(space_, s.block);
      s = Slot{};
      return;
    }
    // One resize in ten asks for 0 bytes. A non-null result is then kept as a live block of size 0
    // and released later like the others.
    size_t size = pick(10) == 0 ? 0 : pickSize();
    void* moved = mspace_realloc(space_, s.block, size);
    // After a failed resize the old block still belongs to the slot and must be unchanged.
    if (moved == nullptr) {
      ASSERT_TRUE(verify(s, s.size)) << "a failed resize changed the block";
      return;
    }
    // The block is updated before the check and the size only after it, since verify needs the new
    // address together with the size the old pattern was written for. Growing from 100 to 300
    // bytes compares the first 100.
    s.block = static_cast<char*>(moved);
    ASSERT_TRUE(verify(s, size < s.size ? size : s.size)) << "resize lost contents";
    s.size = size;
    fill(s);
  }

  // Bytes in use must be exactly the live blocks' chunks and the state chunk.
  void reconcile() {
    size_t live = kStateChunkSize;
    for (const Slot& s : slots_) {
      if (s.block != nullptr) {
        // Counts whole chunks, since the statistics include the overhead and rounding that the
        // requested sizes leave out.
        live += chunkSize(blockToChunk(s.block));
      }
    }
    mallinfo_record info = mspace_mallinfo(space_);
    ASSERT_EQ(info.uordblks, live);
    ASSERT_EQ(info.uordblks + info.fordblks, kCapacity);
    ASSERT_EQ(info.arena, kCapacity);
  }

  void run() {
    for (long op = 1; op <= kOperations; ++op) {
      size_t index = pick(kSlots);
      if (slots_[index].block == nullptr) {
        allocateInto(index);
      } else {
        releaseOrResize(index);
      }
      // A failed ASSERT returns only from the helper it stands in, so the loop has to look for it
      // and stop.
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "at operation " << op;
        return;
      }
      if (op % kCheckEvery == 0) {
        auto problems = checkMspace(space_);
        if (!problems.empty()) {
          std::string text;
          for (const auto& p : problems) {
            text += "\n  " + p;
          }
          FAIL() << "checker at operation " << op << ":" << text;
        }
        reconcile();
        if (::testing::Test::HasFatalFailure()) {
          ADD_FAILURE() << "at operation " << op;
          return;
        }
      }
    }
    for (Slot& s : slots_) {
      if (s.block != nullptr) {
        ASSERT_TRUE(verify(s, s.size));
        mspace_free(space_, s.block);
        s = Slot{};
      }
    }
  }
};

uint32_t stressSeed() {
  if (const char* text = std::getenv("ZOLV_MSPACE_SEED")) {
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0; text that is no number
    // gives seed 0.
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  }
  return 20261222;
}

TEST(MspaceStressTest, MillionMixedOperationsLoseNothing) {
  gGlobal = &gRecord;
  const uint32_t seed = stressSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set ZOLV_MSPACE_SEED to rerun)");
  auto storage = std::make_unique<char[]>(kCapacity + kChunkAlign);
  auto start = (reinterpret_cast<uintptr_t>(storage.get()) + kAlignMask) & ~kAlignMask;
  void* space = create_mspace_with_base(reinterpret_cast<char*>(start), kCapacity, 0);
  ASSERT_NE(space, nullptr);

  Stress stress(seed, space);
  stress.run();
  // A fatal failure ends only run, so the comparison with a new space is skipped here when the
  // table may not have been emptied.
  ASSERT_FALSE(::testing::Test::HasFailure());

  auto problems = checkMspace(space);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  auto* m = static_cast<RegionState*>(space);
  // With the table empty, the freed chunks must have merged back into a single top that starts
  // right behind the state chunk, with no victim and no bin in use.
  EXPECT_EQ(m->topSize, kCapacity - kMinCapacity);
  EXPECT_EQ(m->top, chunkAt(blockToChunk(space), kStateChunkSize));
  EXPECT_EQ(m->victim, nullptr);
  EXPECT_EQ(m->smallMap, 0u);
  EXPECT_EQ(m->treeMap, 0u);
  mallinfo_record info = mspace_mallinfo(space);
  EXPECT_EQ(info.ordblks, 1u);
  EXPECT_EQ(info.uordblks, kStateChunkSize);
  EXPECT_EQ(info.fordblks, kCapacity - kStateChunkSize);
}

} // namespace
