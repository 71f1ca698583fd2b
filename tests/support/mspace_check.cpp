/*
 * Checks a region allocator space for broken invariants and describes each one it finds as a line
 * of text. The region record is checked first, since the later passes take their bounds from it. A
 * walk over the chunks in address order then builds a sorted list of the free ones, and the
 * victim, small-bin and tree-bin passes look up the pointers they meet in that list before
 * following them. The bin passes also count how often each free chunk is reached, and a last pass
 * compares those counts with what the allocator's layout calls for.
 */
#include "mspace_check.h"

#include "zolv_mspace_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ZOLV {

using namespace mspace_layout;

namespace {

// One object serves one run: the list of free chunks, their counts and the problems build up in
// the members and are not cleared.
class Checker {
public:
  explicit Checker(void* space) : m_(static_cast<RegionState*>(space)) {}

  std::vector<std::string> run() {
    // A false result means that the top or the bounds cannot be relied on, so the walk would have
    // nowhere to stop.
    if (!checkRecord()) {
      return problems_;
    }
    // The walk has to come first because it fills free_, which the other passes search.
    // Reachability comes last because it reads the counts the bin passes leave.
    walkChunks();
    checkVictim();
    checkSmallBins();
    checkTreeBins();
    checkReachability();
    return problems_;
  }

private:
  RegionState* m_;
  // Both bounds are set by checkRecord; off() and inRegion() mean nothing before that.
  char* base_ = nullptr;
  char* end_ = nullptr;
  std::vector<std::string> problems_;
  // Free chunks met on the walk (the top excluded), in address order: size,
  // and how many bins reach each one.
  struct Entry {
    const Chunk* chunk;
    size_t size;
    // Raised by reach() alone and judged in checkReachability.
    size_t reached;
  };
  std::vector<Entry> free_;

  // The binary search relies on walkChunks appending in ascending address order. The pointer
  // sought is compared and not dereferenced, so a stray link may be passed in. The result points
  // into free_, which no longer grows once the walk is over.
  Entry* findFree(const Chunk* c) {
    auto it = std::lower_bound(free_.begin(), free_.end(), c,
                               [](const Entry& e, const Chunk* key) { return e.chunk < key; });
    return it != free_.end() && it->chunk == c ? &*it : nullptr;
  }

  // Text beyond 255 characters is cut. The indices 2 and 3 count the implicit object as argument
  // 1.
  ZOLV_PRINTF_LIKE(2, 3) void report(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    problems_.emplace_back(text);
  }

  // Offsets from the region's base read better than addresses.
  ptrdiff_t off(const void* p) const { return static_cast<const char*>(p) - base_; }

  bool inRegion(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return c >= base_ && c < end_;
  }

  // Returns false just for the faults that would mislead the walk: a misplaced handle, a misplaced
  // top or a wrong top size. Other faults are reported and the check goes on.
  bool checkRecord() {
    base_ = m_->seg.base;
    end_ = base_ + m_->seg.size;
    Chunk* first = blockToChunk(m_);
    if (reinterpret_cast<char*>(first) != base_ + alignGap(base_)) {
      report("handle %p is not two words past the region's first aligned chunk", static_cast<void*>(m_));
      return false;
    }
    if (m_->leastAddr != base_) {
      report("lowest address %td is not the segment base", off(m_->leastAddr));
    }
    if (m_->footprint != m_->seg.size || m_->maxFootprint != m_->seg.size) {
      report("footprint %zu / maximum %zu differ from the capacity %zu", static_cast<size_t>(m_->footprint),
             static_cast<size_t>(m_->maxFootprint), static_cast<size_t>(m_->seg.size));
    }
    if (m_->seg.next != nullptr || m_->seg.flags != kSegmentFlags) {
      report("segment has a next link or wrong flags %zu", static_cast<size_t>(m_->seg.flags));
    }
    // The first chunk holds the allocator's own state and stays in use. Nothing lies before it, so
    // its previous-in-use bit is set too, which matches the walk's starting value of prevFree.
    if (first->head != (kStateChunkSize | kBothInUse)) {
      report("first chunk head %#zx, expected %#zx", static_cast<size_t>(first->head),
             static_cast<size_t>(kStateChunkSize | kBothInUse));
    }
    char* top = reinterpret_cast<char*>(m_->top);
    if ((reinterpret_cast<uintptr_t>(top) & kAlignMask) != 0 ||
        top < base_ + alignGap(base_) + kStateChunkSize || top > end_) {
      report("top at %td is misaligned or outside the region", off(top));
      return false;
    }
    // Top, its size and the closing foot must fill the region exactly. In a region of 4096 bytes
    // with the top at 1024, topSize has to be 3072 less kTopFootSize.
    if (static_cast<size_t>(end_ - top) != m_->topSize + kTopFootSize) {
      report("top at %td of size %zu does not end %zu bytes before the region's end", off(top),
             static_cast<size_t>(m_->topSize), static_cast<size_t>(kTopFootSize));
      return false;
    }
    return true;
  }

  void walkChunks() {
    Chunk* q = blockToChunk(m_);
    bool prevFree = false;
    size_t steps = 0;
    // No more chunks than this fit, as each takes at least kMinChunk bytes.
    const size_t maxSteps = m_->seg.size / kMinChunk + 1;
    while (q != m_->top) {
      if (++steps > maxSteps || reinterpret_cast<char*>(q) > reinterpret_cast<char*>(m_->top)) {
        report("walk ran past the top at %td", off(q));
        return;
      }
      size_t size = chunkSize(q);
      // A zero size would keep the walk in place and an oversized one would carry it past the top,
      // so a bad size ends the walk before the next chunk is computed from it.
      if (size < kMinChunk || (size & kAlignMask) != 0 ||
          size > static_cast<size_t>(reinterpret_cast<char*>(m_->top) - reinterpret_cast<char*>(q))) {
        report("chunk at %td has bad size %zu", off(q), size);
        return;
      }
      bool free = (q->head & kInUse) == 0;
      // The bit must be the opposite of prevFree, so equality is the error: after a free chunk
      // prevFree is true and the bit has to be clear.
      if (((q->head & kPrevInUse) != 0) == prevFree) {
        report("chunk at %td: previous-in-use bit %d but the chunk before is %s", off(q),
               static_cast<int>(q->head & kPrevInUse), prevFree ? "free" : "in use");
      }
      Chunk* next = chunkAt(q, size);
      if (free) {
        // Neighbouring free chunks are expected to have been merged into one.
        if (prevFree) {
          report("free chunk at %td follows another free chunk", off(q));
        }
        // A free chunk repeats its size in the prevFoot of the chunk after it, which may be the
        // top.
        if (next->prevFoot != size) {
          report("free chunk at %td of size %zu has foot %zu", off(q), size,
                 static_cast<size_t>(next->prevFoot));
        }
        free_.push_back({q, size, 0});
      }
      prevFree = free;
      q = next;
    }
    Chunk* top = m_->top;
    // A free chunk touching the top should have become part of it.
    if (prevFree) {
      report("free chunk right below the top");
    }
    // Below one word the top's head and the closing head share bytes. The
    // top's size changes by whole chunks only, so where its remainder modulo
    // the alignment is below one word the top may once have shrunk that far
    // and its head overwritten part of the closing head; nothing reads that
    // head, so it is checked only where it cannot have been overwritten.
    if (m_->topSize >= kWord) {
      // The head stores the size without its low bits, which hold flags. With an alignment of 16,
      // a topSize of 100 gives 96 plus the previous-in-use bit.
      size_t expected = (m_->topSize & ~kAlignMask) | kPrevInUse;
      if (top->head != expected) {
        report("top head %#zx, expected %#zx", static_cast<size_t>(top->head), expected);
      }
    }
    // With 8-byte words and an alignment of 16, remainders 0 and 12 are checked and remainder 4 is
    // skipped.
    size_t odd = m_->topSize & kAlignMask;
    if (m_->topSize >= kWord && (odd == 0 || odd >= kWord)) {
      size_t fence;
      // Copied bytewise because topSize need not be a multiple of the alignment, so the closing
      // head may sit at an unaligned address.
      std::memcpy(&fence, reinterpret_cast<char*>(top) + m_->topSize + offsetof(Chunk, head), sizeof fence);
      if (fence != kTopFootSize) {
        report("closing head after the top is %zu, expected %zu", fence, kTopFootSize);
      }
    }
  }

  void checkVictim() {
    // Pointer and size are either both set or both zero.
    if ((m_->victim == nullptr) != (m_->victimSize == 0)) {
      report("victim %td and victim size %zu disagree", m_->victim ? off(m_->victim) : ptrdiff_t{-1},
             static_cast<size_t>(m_->victimSize));
      return;
    }
    if (m_->victim == nullptr) {
      return;
    }
    Entry* e = findFree(m_->victim);
    if (e == nullptr) {
      report("victim at %td is not a free chunk", off(m_->victim));
    } else if (e->size != m_->victimSize) {
      report("victim at %td has size %zu, recorded %zu", off(m_->victim), e->size,
             static_cast<size_t>(m_->victimSize));
    }
  }

  // A chunk reached from a bin must be one of the walk's free chunks.
  Entry* reach(const Chunk* c, const char* where, size_t bin) {
    // A link from outside the region is printed as -1 instead of an offset.
    Entry* e = findFree(c);
    if (e == nullptr) {
      report("%s bin %zu holds %td, which is not a free chunk below the top", where, bin,
             inRegion(c) ? off(c) : ptrdiff_t{-1});
      return nullptr;
    }
    ++e->reached;
    return e;
  }

  void checkSmallBins() {
    // Shifting in two steps avoids a shift by the full width of the map, which is undefined: for
    // 32 bins in a 32-bit map, 31 and then 1.
    if ((m_->smallMap >> (kSmallBinCount - 1) >> 1) != 0) {
      report("small-bin map has bits beyond the bins");
    }
    for (size_t i = 0; i < kSmallBinCount; ++i) {
      // Unmarked bins are not read. A free chunk left in one keeps a count of 0 and turns up in
      // checkReachability.
      if ((m_->smallMap & (size_t{1} << i)) == 0) {
        continue;
      }
      // Each small bin holds a single exact size; with a shift of 3, bin 5 would hold chunks of 40
      // bytes.
      size_t size = i << kSmallBinShift;
      Chunk* head = smallBinHead(m_, i);
      if (size < kMinChunk) {
        report("small bin %zu is marked but no chunk has its size", i);
        continue;
      }
      // The head is a sentinel in the ring, not a chunk, and points to itself when the bin is
      // empty.
      if (head->fd == head) {
        report("small bin %zu is marked but empty", i);
        continue;
      }
      Chunk* prev = head;
      size_t steps = 0;
      for (Chunk* c = head->fd; c != head; prev = c, c = c->fd) {
        // A ring has at most one member per free chunk, so more steps mean a loop that never
        // returns to the head.
        if (++steps > free_.size() + 1) {
          report("small bin %zu: ring does not close", i);
          break;
        }
        // Only links to known free chunks are followed.
        Entry* e = reach(c, "small", i);
        if (e == nullptr) {
          // Null marks a ring left early, so the head's backward link is not compared below.
          prev = nullptr;
          break;
        }
        if (c->bk != prev) {
          report("small bin %zu: backward link of %td is broken", i, off(c));
        }
        if (e->size != size) {
          report("small bin %zu holds a chunk of size %zu at %td", i, e->size, off(c));
        }
      }
      if (prev != nullptr && head->bk != prev) {
        report("small bin %zu: head's backward link is not the last member", i);
      }
    }
  }

  // Chunks of equal size hang in a ring from one trie node. The caller has already counted the
  // node, so the loop starts after it; a node without equals points to itself both ways.
  void checkRing(Chunk* node, size_t bin) {
    size_t steps = 0;
    Chunk* prev = node;
    for (Chunk* r = node->fd; r != node; prev = r, r = r->fd) {
      if (++steps > free_.size() + 1) {
        report("tree bin %zu: ring of %td does not close", bin, off(node));
        return;
      }
      if (!reach(r, "tree", bin)) {
        return;
      }
      if (r->bk != prev) {
        report("tree bin %zu: backward ring link of %td is broken", bin, off(r));
      }
      // A null parent is what tells a ring member from the node that sits in the trie.
      if (chunkSize(r) != chunkSize(node) || r->parent != nullptr || r->index != bin) {
        report("tree bin %zu: ring member %td differs from its node %td (size, parent or index)", bin, off(r),
               off(node));
      }
    }
    if (node->bk != prev) {
      report("tree bin %zu: backward ring link of %td is not the last member", bin, off(node));
    }
  }

  void checkTreeBins() {
    if ((m_->treeMap >> (kTreeBinCount - 1) >> 1) != 0) {
      report("tree-bin map has bits beyond the bins");
    }
    for (size_t i = 0; i < kTreeBinCount; ++i) {
      Chunk* root = m_->treeBins[i];
      bool marked = (m_->treeMap & (size_t{1} << i)) != 0;
      // A disagreement is reported, but the tree is still walked, going by the root and not by the
      // map.
      if (marked != (root != nullptr)) {
        report("tree bin %zu: map bit %d but root %s", i, marked ? 1 : 0, root ? "set" : "null");
      }
      if (root == nullptr) {
        continue;
      }
      // The root's fields are read only once it is known to be a free chunk; reach() here just
      // makes the report.
      if (findFree(root) == nullptr) {
        reach(root, "tree", i);
        continue;
      }
      if (root->parent != reinterpret_cast<Chunk*>(&m_->treeBins[i])) {
        report("tree bin %zu: root's parent is not its slot", i);
      }
      // The size bit that chooses between the root's children; each level below uses the next
      // lower bit. With 64-bit words and a shift of 57 it is bit 6, then bit 5 one level down.
      const size_t firstBit = kWordBits - 1 - treeShift(i);
      struct Item {
        Chunk* node;
        size_t depth;
        size_t path; // branch bits taken, most significant first
      };
      std::vector<Item> stack{{root, 0, 0}};
      while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        Chunk* t = it.node;
        if (!reach(t, "tree", i)) {
          continue;
        }
        size_t size = chunkSize(t);
        if (treeIndex(size) != i || t->index != i) {
          report("tree bin %zu holds %td of size %zu (index word %zu)", i, off(t), size,
                 static_cast<size_t>(t->index));
        }
        // Compares the branches taken with the size bits they stand for. For path binary 10 at
        // depth 2 and firstBit 6, bit 6 must be 1 and bit 5 must be 0, as in size 320.
        for (size_t d = 0; d < it.depth; ++d) {
          size_t want = (it.path >> (it.depth - 1 - d)) & 1;
          if (((size >> (firstBit - d)) & 1) != want) {
            report("tree bin %zu: %td of size %zu sits on the wrong branch at depth %zu", i, off(t), size, d);
            break;
          }
        }
        checkRing(t, i);
        for (size_t k = 0; k < 2; ++k) {
          Chunk* c = t->child[k];
          if (c == nullptr) {
            continue;
          }
          // Below this depth no size bit is left to choose a branch, and firstBit - d would wrap
          // around.
          if (it.depth + 1 > firstBit + 1) {
            report("tree bin %zu: trie deeper than the size bits below %td", i, off(t));
            continue;
          }
          Entry* e = findFree(c);
          if (e == nullptr) {
            reach(c, "tree", i);
            continue;
          }
          // A chunk counted before is not pushed again, so a link back up the trie cannot keep the
          // loop running.
          if (e->reached > 0) {
            report("tree bin %zu: %td reached twice (cycle)", i, off(c));
            continue;
          }
          if (c->parent != t) {
            report("tree bin %zu: child %td of %td has another parent", i, inRegion(c) ? off(c) : ptrdiff_t{-1},
                   off(t));
          }
          stack.push_back({c, it.depth + 1, (it.path << 1) | k});
        }
      }
    }
  }

  void checkReachability() {
    for (const Entry& e : free_) {
      // The victim is kept outside the bins; any other free chunk belongs to exactly one.
      size_t want = e.chunk == m_->victim ? 0 : 1;
      if (e.reached != want) {
        report("free chunk at %td of size %zu is reached from %zu bins, expected %zu", off(e.chunk), e.size,
               e.reached, want);
      }
    }
  }
};

} // namespace

// A null space yields one problem line. Any other pointer is read as a RegionState at once, so it
// must point to readable memory of that kind.
std::vector<std::string> checkMspace(void* space) {
  if (space == nullptr) {
    return {"null space"};
  }
  return Checker(space).run();
}

} // namespace ZOLV
