// Region allocator against the C library's malloc, free and realloc on the
// same recorded sequences: small-object churn, mixed sizes, and growing
// resize chains. Each pair of benchmarks replays identical operations.
#include "zolv_dsp.h"
#include "zolv_mspace.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// Shared by each Space, whose constructor points ZOLV::gGlobal at this one zeroed record before
// creating its region.
GlobalState gRecord{};

struct Op {
  unsigned slot;
  size_t size;
};

// Replaces one block of a fixed working set per step, in random order.
std::vector<Op> churn(size_t slots, size_t steps, size_t minSize, size_t maxSize, bool logUniform,
                      unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<unsigned> pickSlot(0, static_cast<unsigned>(slots - 1));
  std::uniform_int_distribution<size_t> uniform(minSize, maxSize);
  // Uniform in the logarithm, so each doubling of size is equally likely: between 8 and 65536
  // bytes, about half the sizes fall below 724, where a plain uniform draw would give almost only
  // large blocks.
  std::uniform_real_distribution<double> exponent(std::log(double(minSize)), std::log(double(maxSize)));
  std::vector<Op> ops(slots + steps);
  for (size_t i = 0; i < ops.size(); ++i) {
    ops[i].slot = i < slots ? static_cast<unsigned>(i) : pickSlot(rng);
    ops[i].size = logUniform ? static_cast<size_t>(std::exp(exponent(rng))) : uniform(rng);
  }
  return ops;
}

// Blocks come out of storage_, so none may be used after the Space is gone.
class Space {
public:
  explicit Space(size_t capacity) : storage_(new char[capacity + 16]) {
    ZOLV::gGlobal = &gRecord;
    space_ = ZOLV::create_mspace_with_base(storage_.get(), capacity, 0);
  }
  void* alloc(size_t n) { return ZOLV::mspace_malloc(space_, n); }
  void release(void* p) { ZOLV::mspace_free(space_, p); }
  void* resize(void* p, size_t n) { return ZOLV::mspace_realloc(space_, p, n); }

private:
  std::unique_ptr<char[]> storage_;
  void* space_;
};

struct System {
  void* alloc(size_t n) { return std::malloc(n); }
  void release(void* p) { std::free(p); }
  void* resize(void* p, size_t n) { return std::realloc(p, n); }
};

// Heap is a template parameter, so the timed loop has no virtual call that would blur the
// difference between the two allocators.
template <typename Heap>
void replayChurn(benchmark::State& state, Heap& heap, const std::vector<Op>& ops, size_t slots) {
  std::vector<void*> live(slots, nullptr);
  for (size_t i = 0; i < slots; ++i) {
    live[i] = heap.alloc(ops[i].size);
  }
  // The entries before `slots` were used up by the untimed fill above.
  size_t at = slots;
  for (auto _ : state) {
    const Op& op = ops[at];
    heap.release(live[op.slot]);
    void* p = heap.alloc(op.size);
    if (p == nullptr) {
      state.SkipWithError("allocation failed");
      break;
    }
    *static_cast<char*>(p) = 1;
    live[op.slot] = p;
    benchmark::DoNotOptimize(p);
    if (++at == ops.size()) {
      // Wraps to the first replacement, not to the fill. With 10000 slots, `at` runs from 10000 to
      // 1058575 and then starts again at 10000.
      at = slots;
    }
  }
  for (void* p : live) {
    heap.release(p);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr size_t kSmallSlots = 10000;
constexpr size_t kMixedSlots = 2000;
constexpr size_t kSteps = 1 << 20;

const std::vector<Op>& smallOps() {
  // Built on the first call, while the arguments of replayChurn are evaluated and so outside the
  // timing, then shared by both allocators' benchmarks.
  static const std::vector<Op> ops = churn(kSmallSlots, kSteps, 8, 256, false, 1);
  return ops;
}
const std::vector<Op>& mixedOps() {
  static const std::vector<Op> ops = churn(kMixedSlots, kSteps, 8, 64 * 1024, true, 2);
  return ops;
}

void BM_SmallChurn_Mspace(benchmark::State& state) {
  Space heap(size_t{16} << 20);
  replayChurn(state, heap, smallOps(), kSmallSlots);
}
void BM_SmallChurn_Glibc(benchmark::State& state) {
  System heap;
  replayChurn(state, heap, smallOps(), kSmallSlots);
}
void BM_MixedChurn_Mspace(benchmark::State& state) {
  // Room for the worst case: 2000 blocks of 64 KiB are 125 MiB.
  Space heap(size_t{128} << 20);
  replayChurn(state, heap, mixedOps(), kMixedSlots);
}
void BM_MixedChurn_Glibc(benchmark::State& state) {
  System heap;
  replayChurn(state, heap, mixedOps(), kMixedSlots);
}

// Blocks grown in turn by 32 bytes up to 16 KiB, then released; one
// iteration is one whole chain. A single block grows in place; with several
// interleaved, every block but the highest must move on each step.
template <typename Heap>
void replayRealloc(benchmark::State& state, Heap& heap, int blockCount) {
  constexpr int kMaxBlocks = 4;
  constexpr size_t kStep = 32;
  constexpr size_t kLimit = 16 * 1024;
  for (auto _ : state) {
    // Starts as null pointers, so the first resize of each block is a plain allocation.
    void* blocks[kMaxBlocks] = {};
    for (size_t size = kStep; size <= kLimit; size += kStep) {
      for (int i = 0; i < blockCount; ++i) {
        void* p = heap.resize(blocks[i], size);
        if (p == nullptr) {
          state.SkipWithError("resize failed");
          return;
        }
        // Touches the last byte of the newly grown part.
        static_cast<char*>(p)[size - 1] = 1;
        blocks[i] = p;
      }
    }
    // Part of the timed chain; it also empties the heap, so that the next iteration starts without
    // live blocks.
    for (int i = 0; i < blockCount; ++i) {
      heap.release(blocks[i]);
    }
    benchmark::ClobberMemory();
  }
  // Counts single resizes: 16384 / 32 = 512 per block, so 2048 per iteration with four blocks.
  state.SetItemsProcessed(state.iterations() * blockCount * static_cast<int64_t>(kLimit / kStep));
}

void BM_ReallocChain_Mspace(benchmark::State& state) {
  Space heap(size_t{16} << 20);
  replayRealloc(state, heap, static_cast<int>(state.range(0)));
}
void BM_ReallocChain_Glibc(benchmark::State& state) {
  System heap;
  replayRealloc(state, heap, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_SmallChurn_Mspace);
BENCHMARK(BM_SmallChurn_Glibc);
BENCHMARK(BM_MixedChurn_Mspace);
BENCHMARK(BM_MixedChurn_Glibc);
BENCHMARK(BM_ReallocChain_Mspace)->Arg(1)->Arg(4);
BENCHMARK(BM_ReallocChain_Glibc)->Arg(1)->Arg(4);

} // namespace

BENCHMARK_MAIN();
