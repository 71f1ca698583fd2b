// Cost of the read path per sample, for every channel count from 1 to 16 with
// every channel enabled (the fast paths at 1, 2, 6 and 8, the generic path at
// the others) and for masked layouts, driven through the built plug-in as a
// host would; and what a redesign adds to a short block, as a plug-in's glide
// hands the unit a new cutoff every few frames.
#include "zolv_dsp_lowpass.h"
#include "zolv_glide_design.h"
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
    for (int channels = 1; channels <= 16; ++channels) {
      b->Args({channels, 0xFFFF, frames});
    }
    // Masked layouts: the generic path with some channels copied unchanged.
    b->Args({2, 0x0002, frames});  // one of two channels
    b->Args({6, 0x0037, frames});  // 5.1 without its fourth channel
    b->Args({8, 0x00F7, frames});  // 7.1 without its fourth channel
    b->Args({12, 0x0FF7, frames}); // 7.1.4 without its fourth channel
    b->Args({16, 0x5555, frames}); // every other channel of 16
    b->Args({18, 0xFFFF, frames}); // 16 filtered, 2 copied
  }
}
BENCHMARK(BM_Read)->Apply(paths);

// args: channels, frames per block, and what changes before every block:
// nothing (0), the cutoff through set-parameter, a full redesign (1), or the
// cutoff as a glide's intermediate step designed in the instance (2). The
// difference to 0 per block is the cost of one step (set-parameter, the
// hand-over and the design with its rescale of the memory; or the glide's
// cheaper design).
void BM_ShortBlocks(benchmark::State& state) {
  const int channels = int(state.range(0));
  const auto frames = unsigned(state.range(1));
  const bool redesign = state.range(2) == 1;
  const bool glide = state.range(2) == 2;
  Rig rig(0xFFFF);
  std::vector<float> in(size_t(frames) * channels), out(in.size());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (float& x : in) {
    x = noise(rng);
  }
  uint32_t block = 0;
  zolv::plugin::GlideDesign design(48000);
  auto& unit = *rig.unit->as<ZOLV::DSPLowPass>();
  design.startCutoff(1000.0f, 1063.0f, 64);
  for (auto _ : state) {
    if (glide) {
      // A glide's steps, started again every 64 steps.
      if (block % 64 == 0) {
        design.startCutoff(1000.0f, 1063.0f, 64);
      }
      design.step(unit, channels, 1000.0f + float(block % 64), 1.0f);
      ++block;
    } else if (redesign) {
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
BENCHMARK(BM_ShortBlocks)->ArgNames({"channels", "frames", "redesign"})->ArgsProduct({{1, 2}, {12}, {0, 1, 2}});

} // namespace

BENCHMARK_MAIN();
