// Fuzz target for the region allocator: the input is a recipe of operations
// on a small space; after each one the heap checker must pass and every live
// block must still hold its pattern.
#include "mspace_check.h"
#include "zolv_dsp.h"
#include "zolv_mspace.h"
#include "zolv_mspace_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The target links the allocator alone, without the library's globals.
namespace ZOLV {
GlobalState* gGlobal = nullptr;
}

using namespace ZOLV;
using namespace ZOLV::mspace_layout;

namespace {

GlobalState gRecord{};

constexpr size_t kMaxExtra = 1 << 16;
constexpr size_t kSlots = 32;
alignas(16) char gRegion[kMinCapacity + kMaxExtra + 4 * kChunkAlign];

class Recipe {
public:
  Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  size_t word() {
    size_t hi = byte();
    return (hi << 8) | byte();
  }
  // Mostly small sizes, sometimes up to the whole space.
  size_t size() {
    size_t w = word();
    return (w & 0x8000) != 0 ? (w & 0x7FFF) * 4 : w % 300;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Slot {
  char* block;
  size_t size;
  unsigned char fill;
};

Slot gSlots[kSlots];
unsigned char gNextFill = 1;
void* gSpace = nullptr;

[[noreturn]] void fail(const char* what, size_t detail) {
  std::fprintf(stderr, "mspace fuzz: %s (%zu)\n", what, detail);
  std::abort();
}

void place(Slot& s, void* block, size_t size) {
  s.block = static_cast<char*>(block);
  s.size = size;
  s.fill = gNextFill++;
  std::memset(s.block, s.fill, size);
}

void verify(const Slot& s, size_t n) {
  // All n bytes are equal exactly when the block matches itself shifted by one.
  if (n != 0 &&
      (static_cast<unsigned char>(s.block[0]) != s.fill || std::memcmp(s.block, s.block + 1, n - 1) != 0)) {
    fail("block contents changed, block of size", s.size);
  }
}

void release(Slot& s) {
  verify(s, s.size);
  Chunk* p = blockToChunk(s.block);
  // A block whose neighbours are both in use may be released twice in a row.
  bool guarded = (p->head & kPrevInUse) != 0 && (chunkAt(p, chunkSize(p))->head & kInUse) != 0;
  mspace_free(gSpace, s.block);
  if (guarded) {
    mspace_free(gSpace, s.block);
  }
  s = Slot{};
}

void check(bool allBlocks) {
  auto problems = checkMspace(gSpace);
  if (!problems.empty()) {
    for (const auto& p : problems) {
      std::fprintf(stderr, "  %s\n", p.c_str());
    }
    fail("checker found problems", problems.size());
  }
  size_t live = kStateChunkSize;
  for (const Slot& s : gSlots) {
    if (s.block != nullptr) {
      if (allBlocks) {
        verify(s, s.size);
      }
      live += chunkSize(blockToChunk(s.block));
    }
  }
  mallinfo_record info = mspace_mallinfo(gSpace);
  if (info.uordblks != live + info.hblkhd) {
    fail("bytes in use differ from the live blocks", info.uordblks);
  }
}

size_t freeSlots(size_t* where, size_t want) {
  size_t n = 0;
  for (size_t i = 0; i < kSlots && n < want; ++i) {
    if (gSlots[i].block == nullptr) {
      where[n++] = i;
    }
  }
  return n;
}

void releaseIfHeld(Slot& s) {
  if (s.block != nullptr) {
    release(s);
  }
}

void fuzzMalloc(Recipe& r, Slot& s) {
  releaseIfHeld(s);
  size_t size = r.size();
  if (void* b = mspace_malloc(gSpace, size)) {
    place(s, b, size);
  }
}

void fuzzRealloc(Recipe& r, Slot& s) {
  if (s.block == nullptr) {
    return;
  }
  size_t size = r.size();
  void* b = mspace_realloc(gSpace, s.block, size);
  if (b == nullptr) {
    verify(s, s.size);
    return;
  }
  s.block = static_cast<char*>(b);
  verify(s, size < s.size ? size : s.size);
  place(s, b, size);
}

void fuzzMemalign(Recipe& r, Slot& s) {
  releaseIfHeld(s);
  size_t alignment = r.word() % 600;
  size_t size = r.size();
  void* b = mspace_memalign(gSpace, alignment, size);
  if (b == nullptr) {
    return;
  }
  size_t effective = kChunkAlign;
  if (alignment > kChunkAlign) {
    effective = kMinChunk;
    while (effective < alignment) {
      effective <<= 1;
    }
  }
  if (reinterpret_cast<uintptr_t>(b) % effective != 0) {
    fail("misaligned block for alignment", alignment);
  }
  place(s, b, size);
}

void expectZero(const char* bytes, size_t count, const char* what) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) {
      fail(what, i);
    }
  }
}

void fuzzCalloc(Recipe& r, Slot& s) {
  releaseIfHeld(s);
  size_t count = r.byte() % 9;
  size_t element = r.size() / (count + 1);
  auto* b = static_cast<char*>(mspace_calloc(gSpace, count, element));
  if (b != nullptr) {
    expectZero(b, count * element, "zeroed allocation not zero at");
    place(s, b, count * element);
  }
}

// Several blocks at once, each into a free slot (and the pointer array into
// one more when the allocator made it).
void fuzzIndependent(Recipe& r, bool withSizes) {
  size_t count = 1 + r.byte() % 5;
  size_t where[kSlots];
  if (freeSlots(where, count + 1) < count + 1) {
    return;
  }
  size_t sizes[5];
  for (size_t i = 0; i < count; ++i) {
    sizes[i] = r.size() % 1000;
  }
  void* mine[5];
  void** array = withSizes ? mspace_independent_comalloc(gSpace, count, sizes, mine)
                           : mspace_independent_calloc(gSpace, count, sizes[0], nullptr);
  if (array == nullptr) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t size = withSizes ? sizes[i] : sizes[0];
    if (!withSizes) {
      expectZero(static_cast<char*>(array[i]), size, "independent element not zero at");
    }
    place(gSlots[where[i]], array[i], size);
  }
  if (!withSizes) {
    place(gSlots[where[count]], array, count * sizeof(void*));
  }
}

// Releases that must change nothing, and sometimes a trim.
void fuzzHarmlessCalls(Recipe& r) {
  mspace_free(gSpace, nullptr);
  mspace_free(gSpace, gRegion);
  if (r.byte() % 2 == 0) {
    mspace_trim(gSpace, r.word());
  }
}

void step(Recipe& r) {
  uint8_t op = r.byte();
  Slot& s = gSlots[r.byte() % kSlots];
  switch (op % 9) {
  case 0:
  case 1:
    fuzzMalloc(r, s);
    break;
  case 2:
    releaseIfHeld(s);
    break;
  case 3:
    fuzzRealloc(r, s);
    break;
  case 4:
    fuzzMemalign(r, s);
    break;
  case 5:
    fuzzCalloc(r, s);
    break;
  case 6:
  case 7:
    fuzzIndependent(r, op % 9 == 7);
    break;
  default:
    fuzzHarmlessCalls(r);
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gGlobal = &gRecord;
  Recipe r(data, size);
  size_t skew = r.byte() % kChunkAlign;
  size_t capacity = kMinCapacity + kChunkAlign + r.word() % kMaxExtra;
  char* base = gRegion + kChunkAlign + skew;
  gSpace = create_mspace_with_base(base, capacity, 0);
  if (gSpace == nullptr) {
    fail("creation refused capacity", capacity);
  }
  std::memset(gSlots, 0, sizeof gSlots);
  check(true);
  // Blocks are verified before each release or resize; a full sweep of the
  // patterns every few steps catches damage to blocks left alone.
  for (unsigned n = 1; r.more(); ++n) {
    step(r);
    check(n % 8 == 0);
  }
  for (Slot& s : gSlots) {
    if (s.block != nullptr) {
      release(s);
    }
  }
  check(true);
  auto* m = static_cast<RegionState*>(gSpace);
  if (m->smallMap != 0 || m->treeMap != 0 || m->victim != nullptr ||
      m->topSize != capacity - kMinCapacity - alignGap(base)) {
    fail("space not back to new after releasing everything", m->topSize);
  }
  return 0;
}
