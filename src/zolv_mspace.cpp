// Region allocator: boundary-tag chunks with exact-size small bins and
// bitwise-trie tree bins, all of it living inside one region its caller owns.
//
// Choices made where the design leaves room:
// - Until a global record is named the parameters cannot be set up, so every
//   operation fails cleanly: creation and allocation give null, release does
//   nothing, the setter refuses, the statistics are all zero.
// - An alignment that no power of two of the word can meet, and independent
//   allocations whose sizes overflow the word, give null.
// - A region whose alignment gap leaves no byte for the top is refused.
// - The top's head carries its size rounded down to the chunk alignment, so
//   its flag bits stay readable for any base or capacity; the top-size word
//   keeps the exact value.
#include "zolv_mspace.h"

#include "zolv_dsp.h"
#include "zolv_mspace_internal.h"

#include <cstring>

namespace ZOLV {

using namespace mspace_layout;

namespace {

inline constexpr size_t kDefaultMagic = 0x58585858;
inline constexpr size_t kDefaultPageSize = 4096;
inline constexpr size_t kDefaultGranularity = 65536;
inline constexpr size_t kDefaultTrimThreshold = 2 * 1024 * 1024;
inline constexpr size_t kDefaultFlags = 4;

inline constexpr int kOptionTrimThreshold = -1;
inline constexpr int kOptionGranularity = -2;
inline constexpr int kOptionMapThreshold = -3;

// Flags of the shared worker behind the independent allocations.
inline constexpr unsigned kSameSize = 1;
inline constexpr unsigned kClear = 2;

// Set once, at the first operation, and never moved: a later change of the
// global record does not move the parameters with it.
alloc_params* gParams = nullptr;

bool initParams() {
  if (gParams != nullptr) {
    return true;
  }
  if (gGlobal == nullptr) {
    return false;
  }
  gParams = &gGlobal->allocParams;
  if (gParams->page_size != 0) {
    // Already filled in, by the host or by another library on this record.
    return true;
  }
  gParams->mmap_threshold = kMaxWord;
  gParams->trim_threshold = kDefaultTrimThreshold;
  gParams->default_mflags = kDefaultFlags;
  if (gParams->magic == 0) {
    gParams->magic = kDefaultMagic;
  }
  gParams->page_size = kDefaultPageSize;
  gParams->granularity = kDefaultGranularity;
  return true;
}

// ---- Chunk helpers ----

inline RegionState* stateOf(void* space) {
  return static_cast<RegionState*>(space);
}
inline bool okAddress(const RegionState* m, const void* a) {
  return addressOf(a) >= addressOf(m->leastAddr);
}
inline bool inUse(const Chunk* p) {
  return (p->head & kInUse) != 0;
}
inline bool prevInUse(const Chunk* p) {
  return (p->head & kPrevInUse) != 0;
}
inline void setInUseAndPrevInUse(Chunk* p, size_t s) {
  p->head = s | kBothInUse;
  chunkAt(p, s)->head |= kPrevInUse;
}
// Keeps p's own previous-in-use bit.
inline void setInUse(Chunk* p, size_t s) {
  p->head = s | (p->head & kPrevInUse) | kInUse;
  chunkAt(p, s)->head |= kPrevInUse;
}
inline void setSizeOfInUse(Chunk* p, size_t s) {
  p->head = s | kBothInUse;
}
inline void setFree(Chunk* p, size_t s) {
  p->head = s | kPrevInUse;
  chunkAt(p, s)->prevFoot = s;
}
inline void setFreeBeforeInUse(Chunk* p, size_t s, Chunk* next) {
  next->head &= ~kPrevInUse;
  setFree(p, s);
}
// The top's size may carry low bits that would land on the flags.
inline void setTopHead(Chunk* top, size_t topSize) {
  top->head = (topSize & ~kAlignMask) | kPrevInUse;
}
inline size_t bitOf(size_t i) {
  return size_t{1} << i;
}
// Every bit above bit i.
inline size_t bitsAbove(size_t i) {
  size_t b = bitOf(i) << 1;
  return b | (~b + 1);
}
inline Chunk* leftmostChild(const Chunk* t) {
  return t->child[0] != nullptr ? t->child[0] : t->child[1];
}

// ---- Small bins ----

void insertSmall(RegionState* m, Chunk* p, size_t s) {
  size_t i = s >> kSmallBinShift;
  Chunk* b = smallBinHead(m, i);
  Chunk* f = b;
  if ((m->smallMap & bitOf(i)) == 0) {
    m->smallMap |= bitOf(i);
  } else {
    f = b->fd;
    if (!okAddress(m, f)) {
      return;
    }
  }
  b->fd = p;
  f->bk = p;
  p->fd = f;
  p->bk = b;
}

void unlinkSmall(RegionState* m, Chunk* p, size_t s) {
  Chunk* f = p->fd;
  Chunk* b = p->bk;
  if (f == b) {
    m->smallMap &= ~bitOf(s >> kSmallBinShift);
    return;
  }
  if (okAddress(m, f)) {
    f->bk = b;
  }
  if (okAddress(m, b)) {
    b->fd = f;
  }
}

// ---- Tree bins ----

void insertLarge(RegionState* m, Chunk* x, size_t s) {
  size_t i = treeIndex(s);
  Chunk** h = &m->treeBins[i];
  x->index = i;
  x->child[0] = x->child[1] = nullptr;
  if ((m->treeMap & bitOf(i)) == 0) {
    m->treeMap |= bitOf(i);
    *h = x;
    x->parent = reinterpret_cast<Chunk*>(h);
    x->fd = x->bk = x;
    return;
  }
  Chunk* t = *h;
  size_t key = s << treeShift(i);
  for (;;) {
    if (chunkSize(t) != s) {
      Chunk** c = &t->child[(key >> (kWordBits - 1)) & 1];
      key <<= 1;
      if (*c != nullptr) {
        t = *c;
      } else {
        if (okAddress(m, c)) {
          *c = x;
          x->parent = t;
          x->fd = x->bk = x;
        }
        return;
      }
    } else {
      Chunk* f = t->fd;
      if (okAddress(m, t) && okAddress(m, f)) {
        t->fd = f->bk = x;
        x->fd = f;
        x->bk = t;
        x->parent = nullptr;
      }
      return;
    }
  }
}

void unlinkLarge(RegionState* m, Chunk* x) {
  Chunk* xp = x->parent;
  Chunk* r;
  if (x->bk != x) {
    Chunk* f = x->fd;
    r = x->bk;
    if (okAddress(m, f)) {
      f->bk = r;
    }
    if (okAddress(m, r)) {
      r->fd = f;
    }
  } else {
    Chunk** rp = &x->child[1];
    r = *rp;
    if (r == nullptr) {
      rp = &x->child[0];
      r = *rp;
    }
    if (r != nullptr) {
      for (;;) {
        Chunk** cp = &r->child[1];
        if (*cp == nullptr) {
          cp = &r->child[0];
          if (*cp == nullptr) {
            break;
          }
        }
        rp = cp;
        r = *rp;
      }
      if (okAddress(m, rp)) {
        *rp = nullptr;
      }
    }
  }
  if (xp == nullptr) {
    return;
  }
  Chunk** h = &m->treeBins[x->index];
  if (x == *h) {
    *h = r;
    if (r == nullptr) {
      m->treeMap &= ~bitOf(x->index);
    }
  } else if (okAddress(m, xp)) {
    if (xp->child[0] == x) {
      xp->child[0] = r;
    } else {
      xp->child[1] = r;
    }
  }
  if (r == nullptr || !okAddress(m, r)) {
    return;
  }
  r->parent = xp;
  for (int k = 0; k < 2; ++k) {
    Chunk* c = x->child[k];
    if (c != nullptr && okAddress(m, c)) {
      r->child[k] = c;
      c->parent = r;
    }
  }
}

inline void insertChunk(RegionState* m, Chunk* p, size_t s) {
  if (s < kMinLargeSize) {
    insertSmall(m, p, s);
  } else {
    insertLarge(m, p, s);
  }
}

inline void unlinkChunk(RegionState* m, Chunk* p, size_t s) {
  if (s < kMinLargeSize) {
    unlinkSmall(m, p, s);
  } else {
    unlinkLarge(m, p);
  }
}

// The rest of a split made for a small request becomes the victim; the old
// victim, smaller than the request, goes back to its bin.
void replaceVictim(RegionState* m, Chunk* p, size_t s) {
  if (m->victimSize != 0) {
    insertChunk(m, m->victim, m->victimSize);
  }
  m->victimSize = s;
  m->victim = p;
}

// Hands out v for nb bytes, its rest going with it when too small to stand
// alone; otherwise the rest is returned for the caller to place.
inline Chunk* splitChunk(Chunk* v, size_t nb, size_t rest) {
  if (rest < kMinChunk) {
    setInUseAndPrevInUse(v, rest + nb);
    return nullptr;
  }
  setSizeOfInUse(v, nb);
  Chunk* r = chunkAt(v, nb);
  setFree(r, rest);
  return r;
}

// ---- Tree fits ----

// Walks t and its leftmost descendants, keeping in v the chunk that leaves
// the least rest over nb.
inline void takeLeastRest(Chunk* t, size_t nb, Chunk*& v, size_t& rest) {
  for (; t != nullptr; t = leftmostChild(t)) {
    size_t trem = chunkSize(t) - nb;
    if (trem < rest) {
      rest = trem;
      v = t;
    }
  }
}

// Takes the tree chunk v for nb bytes. A rest that can stand alone becomes
// the victim when small requests are served, else goes back into the bins.
void* takeTreeChunk(RegionState* m, Chunk* v, size_t nb, size_t rest, bool restToVictim) {
  if (!okAddress(m, v) || addressOf(v) + nb <= addressOf(v)) {
    return nullptr;
  }
  unlinkLarge(m, v);
  if (Chunk* r = splitChunk(v, nb, rest)) {
    if (restToVictim) {
      replaceVictim(m, r, rest);
    } else {
      insertChunk(m, r, rest);
    }
  }
  return chunkToBlock(v);
}

void* treeAllocSmall(RegionState* m, size_t nb) {
  Chunk* t = m->treeBins[lowestBitIndex(m->treeMap)];
  Chunk* v = t;
  size_t rest = chunkSize(t) - nb;
  takeLeastRest(leftmostChild(t), nb, v, rest);
  return takeTreeChunk(m, v, nb, rest, true);
}

void* treeAllocLarge(RegionState* m, size_t nb) {
  Chunk* v = nullptr;
  size_t rest = ~nb + 1;
  size_t idx = treeIndex(nb);
  Chunk* t = m->treeBins[idx];
  if (t != nullptr) {
    size_t key = nb << treeShift(idx);
    Chunk* untakenRight = nullptr;
    for (;;) {
      size_t trem = chunkSize(t) - nb;
      if (trem < rest) {
        v = t;
        rest = trem;
        if (rest == 0) {
          break;
        }
      }
      Chunk* right = t->child[1];
      t = t->child[(key >> (kWordBits - 1)) & 1];
      if (right != nullptr && right != t) {
        untakenRight = right;
      }
      if (t == nullptr) {
        // The deepest right subtree not taken holds the least sizes above nb.
        t = untakenRight;
        break;
      }
      key <<= 1;
    }
  }
  if (t == nullptr && v == nullptr) {
    size_t above = bitsAbove(idx) & m->treeMap;
    if (above != 0) {
      t = m->treeBins[lowestBitIndex(above)];
    }
  }
  takeLeastRest(t, nb, v, rest);
  // Use the tree fit only where the victim would not serve as well.
  if (v == nullptr || rest >= m->victimSize - nb) {
    return nullptr;
  }
  return takeTreeChunk(m, v, nb, rest, false);
}

// ---- Allocation and release ----

void* allocate(RegionState* m, size_t bytes) {
  size_t nb;
  if (bytes <= kMaxSmallRequest) {
    nb = requestToSize(bytes);
    size_t idx = nb >> kSmallBinShift;
    size_t bits = m->smallMap >> idx;
    if ((bits & 3) != 0) {
      // Exact fit, or 8 bytes more, given whole.
      idx += ~bits & 1;
      Chunk* b = smallBinHead(m, idx);
      Chunk* p = b->fd;
      unlinkSmall(m, p, idx << kSmallBinShift);
      setInUseAndPrevInUse(p, idx << kSmallBinShift);
      return chunkToBlock(p);
    }
    if (nb > m->victimSize) {
      if (bits != 0) {
        size_t i = lowestBitIndex((bits << idx) & bitsAbove(idx));
        Chunk* b = smallBinHead(m, i);
        Chunk* p = b->fd;
        size_t s = i << kSmallBinShift;
        unlinkSmall(m, p, s);
        if (Chunk* r = splitChunk(p, nb, s - nb)) {
          replaceVictim(m, r, s - nb);
        }
        return chunkToBlock(p);
      }
      if (m->treeMap != 0) {
        if (void* mem = treeAllocSmall(m, nb)) {
          return mem;
        }
      }
    }
  } else if (bytes >= kMaxRequest) {
    nb = kMaxWord;
  } else {
    nb = padRequest(bytes);
    if (m->treeMap != 0) {
      if (void* mem = treeAllocLarge(m, nb)) {
        return mem;
      }
    }
  }

  if (nb <= m->victimSize) {
    Chunk* p = m->victim;
    size_t rest = m->victimSize - nb;
    if (rest >= kMinChunk) {
      Chunk* r = chunkAt(p, nb);
      m->victim = r;
      m->victimSize = rest;
      setFree(r, rest);
      setSizeOfInUse(p, nb);
    } else {
      size_t whole = m->victimSize;
      m->victimSize = 0;
      m->victim = nullptr;
      setInUseAndPrevInUse(p, whole);
    }
    return chunkToBlock(p);
  }
  if (nb < m->topSize) {
    Chunk* p = m->top;
    size_t rest = m->topSize -= nb;
    Chunk* r = m->top = chunkAt(p, nb);
    setTopHead(r, rest);
    setSizeOfInUse(p, nb);
    return chunkToBlock(p);
  }
  return nullptr;
}

// A space never gives memory back: the attempt only retires the trim limit.
inline void trimAttempt(RegionState* m) {
  m->trimCheck = kMaxWord;
}

void release(RegionState* m, void* block) {
  Chunk* p = blockToChunk(block);
  if (!okAddress(m, p) || !inUse(p)) {
    return;
  }
  size_t psize = chunkSize(p);
  Chunk* next = chunkAt(p, psize);
  if (!prevInUse(p)) {
    size_t prevSize = p->prevFoot;
    Chunk* prev = reinterpret_cast<Chunk*>(addressOf(p) - prevSize);
    if (!okAddress(m, prev)) {
      return;
    }
    psize += prevSize;
    p = prev;
    if (p != m->victim) {
      unlinkChunk(m, p, prevSize);
    } else if ((next->head & kBothInUse) == kBothInUse) {
      m->victimSize = psize;
      setFreeBeforeInUse(p, psize, next);
      return;
    }
  }
  if (addressOf(next) <= addressOf(p) || !prevInUse(next)) {
    return;
  }
  if (!inUse(next)) {
    if (next == m->top) {
      size_t tsize = m->topSize += psize;
      m->top = p;
      setTopHead(p, tsize);
      if (p == m->victim) {
        m->victim = nullptr;
        m->victimSize = 0;
      }
      if (tsize > m->trimCheck) {
        trimAttempt(m);
      }
      return;
    }
    if (next == m->victim) {
      size_t dsize = m->victimSize += psize;
      m->victim = p;
      setFree(p, dsize);
      return;
    }
    size_t nsize = chunkSize(next);
    psize += nsize;
    unlinkChunk(m, next, nsize);
    setFree(p, psize);
    if (p == m->victim) {
      m->victimSize = psize;
      return;
    }
  } else {
    setFreeBeforeInUse(p, psize, next);
  }
  insertChunk(m, p, psize);
}

// ---- Independent allocations ----

// Chunk size for a request, or 0 when the request can never be met.
inline size_t checkedRequestToSize(size_t bytes) {
  return bytes >= kMaxRequest ? 0 : requestToSize(bytes);
}

void** independentAlloc(RegionState* m, size_t count, const size_t* sizes, unsigned flags, void** array) {
  size_t arrayChunk = 0;
  if (array != nullptr) {
    if (count == 0) {
      return array;
    }
  } else {
    if (count == 0) {
      return static_cast<void**>(allocate(m, 0));
    }
    if (count > kMaxRequest / sizeof(void*)) {
      return nullptr;
    }
    arrayChunk = requestToSize(count * sizeof(void*));
  }

  size_t elementChunk = 0;
  size_t contents = 0;
  if ((flags & kSameSize) != 0) {
    elementChunk = checkedRequestToSize(sizes[0]);
    if (elementChunk == 0 || elementChunk > kMaxRequest / count) {
      return nullptr;
    }
    contents = elementChunk * count;
  } else {
    for (size_t i = 0; i < count; ++i) {
      size_t s = checkedRequestToSize(sizes[i]);
      if (s == 0 || s > kMaxRequest - contents) {
        return nullptr;
      }
      contents += s;
    }
  }
  if (arrayChunk > kMaxRequest - contents) {
    return nullptr;
  }

  size_t total = contents + arrayChunk;
  void* mem = allocate(m, total - kOverhead);
  if (mem == nullptr) {
    return nullptr;
  }
  Chunk* p = blockToChunk(mem);
  size_t rest = chunkSize(p);
  if ((flags & kClear) != 0) {
    // Covers every element with its slack, not the carved pointer array.
    std::memset(mem, 0, rest - kOverhead - arrayChunk);
  }
  if (array == nullptr) {
    Chunk* arrayHead = chunkAt(p, contents);
    setSizeOfInUse(arrayHead, rest - contents);
    array = static_cast<void**>(chunkToBlock(arrayHead));
    rest = contents;
  }
  for (size_t i = 0;; ++i) {
    array[i] = chunkToBlock(p);
    if (i == count - 1) {
      setSizeOfInUse(p, rest);
      break;
    }
    size_t s = elementChunk != 0 ? elementChunk : requestToSize(sizes[i]);
    rest -= s;
    setSizeOfInUse(p, s);
    p = chunkAt(p, s);
  }
  return array;
}

} // namespace

// ---- Creation ----

void* create_mspace_with_base(void* base, size_t capacity, int /*locked*/) {
  if (!initParams()) {
    return nullptr;
  }
  size_t gap = alignGap(base);
  if (capacity <= kMinCapacity || capacity >= ~(kMinCapacity + gParams->page_size) + 1 ||
      capacity - kMinCapacity <= gap) {
    return nullptr;
  }
  Chunk* first = chunkAt(base, gap);
  auto* m = static_cast<RegionState*>(chunkToBlock(first));
  std::memset(m, 0, kStateChunkSize);
  first->head = kStateChunkSize | kBothInUse;

  m->leastAddr = static_cast<char*>(base);
  m->footprint = m->maxFootprint = m->seg.size = capacity;
  m->seg.base = static_cast<char*>(base);
  m->magic = gParams->magic;
  m->flags = gParams->default_mflags | kSpaceFlag;
  for (size_t i = 0; i < kSmallBinCount; ++i) {
    Chunk* b = smallBinHead(m, i);
    b->fd = b->bk = b;
  }

  Chunk* top = chunkAt(first, kStateChunkSize);
  size_t topSize =
      static_cast<size_t>(static_cast<char*>(base) + capacity - reinterpret_cast<char*>(top)) - kTopFootSize;
  m->top = top;
  m->topSize = topSize;
  setTopHead(top, topSize);
  // The closing head may sit off the chunk alignment.
  size_t fence = kTopFootSize;
  std::memcpy(reinterpret_cast<char*>(top) + topSize + offsetof(Chunk, head), &fence, sizeof fence);

  m->seg.flags = kSegmentFlags;
  m->trimCheck = gParams->trim_threshold;
  return m;
}

// ---- Core operations ----

void* mspace_malloc(void* space, size_t bytes) {
  if (!initParams()) {
    return nullptr;
  }
  return allocate(stateOf(space), bytes);
}

void mspace_free(void* space, void* block) {
  if (block == nullptr || !initParams()) {
    return;
  }
  release(stateOf(space), block);
}

// ---- Resizing, alignment, zeroing ----

void* mspace_realloc(void* space, void* block, size_t bytes) {
  if (block == nullptr) {
    return mspace_malloc(space, bytes);
  }
  if (bytes >= kMaxRequest || !initParams()) {
    return nullptr;
  }
  RegionState* m = stateOf(space);
  Chunk* p = blockToChunk(block);
  if (!okAddress(m, p) || !inUse(p)) {
    return nullptr;
  }
  size_t oldSize = chunkSize(p);
  Chunk* next = chunkAt(p, oldSize);
  if (addressOf(next) <= addressOf(p) || !prevInUse(next)) {
    return nullptr;
  }
  size_t nb = requestToSize(bytes);
  if (oldSize >= nb) {
    size_t rest = oldSize - nb;
    if (rest >= kMinChunk) {
      Chunk* r = chunkAt(p, nb);
      setInUse(p, nb);
      setInUseAndPrevInUse(r, rest);
      // Released as a block so that it merges with whatever follows.
      release(m, chunkToBlock(r));
    }
    return block;
  }
  if (next == m->top && oldSize + m->topSize > nb) {
    size_t topSize = oldSize + m->topSize - nb;
    Chunk* top = chunkAt(p, nb);
    p->head = nb | (p->head & kPrevInUse) | kInUse;
    setTopHead(top, topSize);
    m->top = top;
    m->topSize = topSize;
    return block;
  }
  void* moved = allocate(m, bytes);
  if (moved == nullptr) {
    return nullptr;
  }
  size_t keep = oldSize - kOverhead;
  std::memcpy(moved, block, bytes < keep ? bytes : keep);
  release(m, block);
  return moved;
}

void* mspace_memalign(void* space, size_t alignment, size_t bytes) {
  if (alignment <= kChunkAlign) {
    return mspace_malloc(space, bytes);
  }
  if (alignment < kMinChunk) {
    alignment = kMinChunk;
  }
  if ((alignment & (alignment - 1)) != 0) {
    if (alignment > (kMaxWord >> 1) + 1) {
      return nullptr;
    }
    size_t a = kMinChunk;
    while (a < alignment) {
      a <<= 1;
    }
    alignment = a;
  }
  if (bytes >= kMaxRequest - alignment) {
    return nullptr;
  }
  size_t nb = requestToSize(bytes);
  char* mem = static_cast<char*>(mspace_malloc(space, nb + alignment + kMinChunk - kOverhead));
  if (mem == nullptr || !initParams()) {
    return nullptr;
  }
  RegionState* m = stateOf(space);
  Chunk* p = blockToChunk(mem);
  Chunk* leader = nullptr;
  Chunk* trailer = nullptr;
  if ((reinterpret_cast<uintptr_t>(mem) & (alignment - 1)) != 0) {
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(mem) + alignment - 1) & ~(uintptr_t{alignment} - 1);
    char* q = reinterpret_cast<char*>(aligned) - kBlockOffset;
    if (static_cast<size_t>(q - reinterpret_cast<char*>(p)) < kMinChunk) {
      q += alignment;
    }
    Chunk* alignedChunk = reinterpret_cast<Chunk*>(q);
    size_t leadSize = static_cast<size_t>(q - reinterpret_cast<char*>(p));
    size_t newSize = chunkSize(p) - leadSize;
    setInUseAndPrevInUse(alignedChunk, newSize);
    setInUse(p, leadSize);
    leader = p;
    p = alignedChunk;
  }
  size_t size = chunkSize(p);
  if (size > nb + kMinChunk) {
    size_t rest = size - nb;
    Chunk* r = chunkAt(p, nb);
    setInUse(p, nb);
    setInUseAndPrevInUse(r, rest);
    trailer = r;
  }
  if (leader != nullptr) {
    release(m, chunkToBlock(leader));
  }
  if (trailer != nullptr) {
    release(m, chunkToBlock(trailer));
  }
  return chunkToBlock(p);
}

void* mspace_calloc(void* space, size_t count, size_t elementSize) {
  // Products of two half-words cannot overflow, so most calls skip the division.
  constexpr size_t kUpperHalf = ~((size_t{1} << (kWordBits / 2)) - 1);
  size_t bytes = 0;
  if (count != 0) {
    bytes = count * elementSize;
    if (((count | elementSize) & kUpperHalf) != 0 && bytes / count != elementSize) {
      bytes = kMaxWord;
    }
  }
  void* mem = mspace_malloc(space, bytes);
  if (mem != nullptr) {
    std::memset(mem, 0, bytes);
  }
  return mem;
}

// ---- Independent allocations ----

void** mspace_independent_calloc(void* space, size_t count, size_t elementSize, void** array) {
  if (!initParams()) {
    return nullptr;
  }
  size_t sizes[1] = {elementSize};
  return independentAlloc(stateOf(space), count, sizes, kSameSize | kClear, array);
}

void** mspace_independent_comalloc(void* space, size_t count, size_t* sizes, void** array) {
  if (!initParams()) {
    return nullptr;
  }
  return independentAlloc(stateOf(space), count, sizes, 0, array);
}

// ---- Trimming, statistics, parameters ----

int mspace_trim(void* space, size_t pad) {
  if (!initParams()) {
    return 0;
  }
  if (pad < kMaxRequest) {
    trimAttempt(stateOf(space));
  }
  return 0;
}

size_t mspace_footprint(void* space) {
  return stateOf(space)->footprint;
}

size_t mspace_max_footprint(void* space) {
  return stateOf(space)->maxFootprint;
}

mallinfo_record mspace_mallinfo(void* space) {
  mallinfo_record info{};
  if (!initParams()) {
    return info;
  }
  RegionState* m = stateOf(space);
  size_t freeCount = 1;
  size_t freeBytes = m->topSize + kTopFootSize;
  size_t total = freeBytes;
  for (Segment* s = &m->seg; s != nullptr; s = s->next) {
    char* end = s->base + s->size;
    Chunk* q = chunkAt(s->base, alignGap(s->base));
    while (reinterpret_cast<char*>(q) >= s->base && reinterpret_cast<char*>(q) < end && q != m->top) {
      size_t sz = chunkSize(q);
      if (sz == 0) {
        // Only a damaged region has one; walking on would never end.
        break;
      }
      total += sz;
      if (!inUse(q)) {
        freeBytes += sz;
        ++freeCount;
      }
      q = chunkAt(q, sz);
    }
  }
  info.arena = total;
  info.ordblks = freeCount;
  info.hblkhd = m->footprint - total;
  info.usmblks = m->maxFootprint;
  info.uordblks = m->footprint - freeBytes;
  info.fordblks = freeBytes;
  info.keepcost = m->topSize;
  return info;
}

int mspace_mallopt(int option, int value) {
  if (!initParams()) {
    return 0;
  }
  // Sign-extended, so that -1 means "never" on either word size.
  size_t v = static_cast<size_t>(value);
  switch (option) {
  case kOptionTrimThreshold:
    gParams->trim_threshold = v;
    return 1;
  case kOptionGranularity:
    if (v >= gParams->page_size && (v & (v - 1)) == 0) {
      gParams->granularity = v;
      return 1;
    }
    return 0;
  case kOptionMapThreshold:
    gParams->mmap_threshold = v;
    return 1;
  default:
    return 0;
  }
}

} // namespace ZOLV
