// Cost of the read path per sample, for each fast path and the generic path,
// driven through the built plug-in as a host would; and what a redesign adds
// to a short block, as a plug-in's glide hands the unit a new cutoff every
// few frames.
#include "zolv_host.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

struct Rig {
  Rig(uint16_t mask) {
    std::string error;
    plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
    if (!plugin) {
      throw std::runtime_error(error);
    }
    unit = std::make_unique<zolv::host::Unit>(engine, *plugin, mask);
    unit->create();
  }
  std::unique_ptr<zolv::host::Plugin> plugin;
  zolv::host::Engine engine{48000};
  std::unique_ptr<zolv::host::Unit> unit;
};

// args: channels, mask, frames per block
void BM_Read(benchmark::State& state) {
  const int channels = int(state.range(0));
  const auto mask = uint16_t(state.range(1));
  const auto frames = unsigned(state.range(2));
  Rig rig(mask);
  std::vector<float> in(size_t(frames) * channels), out(in.size());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (float& x : in) {
    x = noise(rng);
  }
  for (auto _ : state) {
    rig.unit->read(in.data(), out.data(), frames, channels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double samples = double(frames) * channels;
  state.counters["ns_per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(int64_t(state.iterations() * samples));
}

void paths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "mask", "frames"});
  for (int frames : {64, 256, 1024}) {
    b->Args({1, 0xFFFF, frames}); // mono fast path
    b->Args({2, 0xFFFF, frames}); // stereo fast path
    b->Args({6, 0xFFFF, frames}); // 5.1 fast path
    b->Args({8, 0xFFFF, frames}); // 7.1 fast path
    b->Args({2, 0x0002, frames}); // generic: one of two channels
    b->Args({3, 0xFFFF, frames}); // generic: three channels
  }
}
BENCHMARK(BM_Read)->Apply(paths);

// args: channels, frames per block, whether the cutoff changes before every
// block (1) or never (0). The difference of the two per block is the cost of
// one redesign (set-parameter, the hand-over and the design with its
// rescale of the memory).
void BM_ShortBlocks(benchmark::State& state) {
  const int channels = int(state.range(0));
  const auto frames = unsigned(state.range(1));
  const bool redesign = state.range(2) != 0;
  Rig rig(0xFFFF);
  std::vector<float> in(size_t(frames) * channels), out(in.size());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (float& x : in) {
    x = noise(rng);
  }
  uint32_t block = 0;
  for (auto _ : state) {
    if (redesign) {
      // A glide's values: near each other, never the same twice in a row.
      rig.unit->setParameter(0, 1000.0f + float(block % 64));
      ++block;
    }
    rig.unit->read(in.data(), out.data(), frames, channels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_block"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShortBlocks)->ArgNames({"channels", "frames", "redesign"})->ArgsProduct({{1, 2}, {12}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
