// Allocation pairs on the memory pool (callback mode on the platform heap,
// region mode) against the C library's malloc/free, one and four threads, the
// memory lock's share of a pair, and the free-run search of a bitmap pool of
// 1 Mi blocks with the first half in use.
#include "zolv_dsp.h"
#include "zolv_memory.h"
#include "zolv_os.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr const char* kFile = "../bench/bench_memory";
constexpr int kPairSize = 64;
constexpr int kRegionBytes = 16 * 1024 * 1024;
constexpr int kBitmapBlocks = 1024 * 1024;

GlobalState gRecord{};
ZOLV::MemPool* gCallbackPool = nullptr; // the global pool, on the default callbacks
ZOLV::MemPool* gRegionPool = nullptr;
ZOLV::MemPool* gBitmapPool = nullptr;

bool setUpPool() {
  gCallbackPool = new ZOLV::MemPool();
  gRecord.memPool = gCallbackPool;
  gRecord.memTypeMask = 0xFFFFFFFFu;
  ZOLV::gGlobal = &gRecord;
  // Both pools take the memory lock before any benchmark thread runs.
  gCallbackPool->free(gCallbackPool->alloc(1, kFile, __LINE__, 0, false), kFile, __LINE__, 0);

  gRegionPool = new ZOLV::MemPool();
  static std::vector<unsigned char> region(kRegionBytes);
  if (gRegionPool->init(region.data(), kRegionBytes, 16) != RESULT_OK) {
    return false;
  }
  gRegionPool->allocCallback = nullptr;
  gRegionPool->reallocCallback = nullptr;
  gRegionPool->freeCallback = nullptr;

  // The range itself is never touched by the pool.
  gBitmapPool = new ZOLV::MemPool();
  if (gBitmapPool->initCustom(nullptr, kBitmapBlocks * 16, 16) != RESULT_OK) {
    return false;
  }
  gBitmapPool->set(0, 1, kBitmapBlocks / 2);
  return true;
}

void BM_GlibcPair(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(kPairSize);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_GlibcPair)->Threads(1)->Threads(4)->UseRealTime();

void runPoolPairs(benchmark::State& state, ZOLV::MemPool* pool) {
  for (auto _ : state) {
    void* block = pool->alloc(kPairSize, kFile, __LINE__, 0, false);
    benchmark::DoNotOptimize(block);
    pool->free(block, kFile, __LINE__, 0);
  }
}

void BM_PoolCallbackPair(benchmark::State& state) {
  runPoolPairs(state, gCallbackPool);
}
BENCHMARK(BM_PoolCallbackPair)->Threads(1)->Threads(4)->UseRealTime();

void BM_PoolRegionPair(benchmark::State& state) {
  runPoolPairs(state, gRegionPool);
}
BENCHMARK(BM_PoolRegionPair)->Threads(1)->Threads(4)->UseRealTime();

// What the lock alone costs a pair: alloc and free each enter and leave it once.
void BM_MemoryLockOnly(benchmark::State& state) {
  ZOLV_OS_CRITICALSECTION* lock = gCallbackPool->lock;
  for (auto _ : state) {
    ZOLV_OS_CriticalSection_Enter(lock);
    ZOLV_OS_CriticalSection_Leave(lock);
    ZOLV_OS_CriticalSection_Enter(lock);
    ZOLV_OS_CriticalSection_Leave(lock);
  }
}
BENCHMARK(BM_MemoryLockOnly)->Threads(1)->Threads(4)->UseRealTime();

void BM_FindFreeBlocks(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  int found = -1;
  for (auto _ : state) {
    found = gBitmapPool->findFreeBlocks(0, gBitmapPool->blockCount, count);
    benchmark::DoNotOptimize(found);
  }
  if (found != kBitmapBlocks / 2) {
    state.SkipWithError("the search did not find the first free block");
  }
}
BENCHMARK(BM_FindFreeBlocks)->Arg(1)->Arg(64);

} // namespace

int main(int argc, char** argv) {
  if (!setUpPool()) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
