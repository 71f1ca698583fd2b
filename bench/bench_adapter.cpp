// Cost of the adapter core per sample, with steady controls and with the
// cutoff moved at every run (so that a glide always runs, one redesign per
// sub-block), mono and stereo, in the host's runs of 64 and 1024 frames; and
// the cost of the bypass crossfade's mixing, with the bypass toggled at
// every run.
#include "zolv_adapter_core.h"

#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace {

using zolv::plugin::AdapterCore;

enum class Controls { Steady, CutoffMoving, BypassToggling };

// args: channels, frames per run
void runCore(benchmark::State& state, Controls controls) {
  const int channels = int(state.range(0));
  const auto frames = uint32_t(state.range(1));
  std::string error;
  std::unique_ptr<AdapterCore> core = AdapterCore::create(ZOLV_PLUGIN_PATH, 48000, channels, frames, &error);
  if (!core) {
    state.SkipWithError(error.c_str());
    return;
  }
  core->setParameter(0, 1000.0f);
  core->setParameter(1, 2.0f);
  std::vector<std::vector<float>> in(channels, std::vector<float>(frames));
  std::vector<std::vector<float>> out = in;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (auto& channel : in) {
    for (float& x : channel) {
      x = noise(rng);
    }
  }
  const float* inputs[2] = {in[0].data(), in[channels - 1].data()};
  float* outputs[2] = {out[0].data(), out[channels - 1].data()};
  core->process(inputs, outputs, frames);
  uint64_t run = 0;
  for (auto _ : state) {
    if (controls == Controls::CutoffMoving) {
      // Every run a new target, before the last glide is over.
      core->setParameter(0, (run & 1) != 0 ? 400.0f + float(run % 64) : 8000.0f - float(run % 64));
    } else if (controls == Controls::BypassToggling) {
      core->setBypassed((run & 1) != 0);
    }
    ++run;
    core->process(inputs, outputs, frames);
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
  }
  const double samples = double(frames) * channels;
  state.counters["ns_per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["unit_reads_per_run"] = double(core->stats().unitReads) / double(run + 1);
  state.SetItemsProcessed(int64_t(state.iterations() * samples));
}

void BM_Steady(benchmark::State& state) {
  runCore(state, Controls::Steady);
}
void BM_CutoffMoving(benchmark::State& state) {
  runCore(state, Controls::CutoffMoving);
}
void BM_BypassToggling(benchmark::State& state) {
  runCore(state, Controls::BypassToggling);
}

void layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "frames"});
  for (int frames : {64, 1024}) {
    b->Args({1, frames});
    b->Args({2, frames});
  }
}
BENCHMARK(BM_Steady)->Apply(layouts);
BENCHMARK(BM_CutoffMoving)->Apply(layouts);
BENCHMARK(BM_BypassToggling)->Apply(layouts);

} // namespace

BENCHMARK_MAIN();
