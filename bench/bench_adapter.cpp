// Cost of the adapter core per sample, with steady controls and with the
// cutoff moved at every run (so that a glide always runs, one redesign per
// sub-block), mono and stereo, in the host's runs of 64 and 1024 frames; the
// cost of the bypass crossfade's mixing, with the bypass toggled at every
// run; the cost of silent input once the core has fallen silent (the unit
// no longer runs), to set beside the steady cost; and how long after the
// input stops the output is exact zeros, at the default and at the most
// resonant, lowest setting.
#include "zolv_adapter_core.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

// Silent input, asleep: only the scan of the input for sound and the zeros.
void BM_Asleep(benchmark::State& state) {
  const int channels = int(state.range(0));
  const auto frames = uint32_t(state.range(1));
  std::string error;
  std::unique_ptr<AdapterCore> core = AdapterCore::create(ZOLV_PLUGIN_PATH, 48000, channels, frames, &error);
  if (!core) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::vector<float>> in(channels, std::vector<float>(frames, 0.0f));
  std::vector<std::vector<float>> out = in;
  const float* inputs[2] = {in[0].data(), in[channels - 1].data()};
  float* outputs[2] = {out[0].data(), out[channels - 1].data()};
  for (int i = 0; i < 48000 && !core->asleep(); ++i) {
    core->process(inputs, outputs, frames);
  }
  if (!core->asleep()) {
    state.SkipWithError("the core did not fall silent");
    return;
  }
  const uint64_t reads = core->stats().unitReads;
  for (auto _ : state) {
    core->process(inputs, outputs, frames);
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
  }
  const double samples = double(frames) * channels;
  state.counters["ns_per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["unit_reads"] = double(core->stats().unitReads - reads);
  state.SetItemsProcessed(int64_t(state.iterations() * samples));
}

// args: cutoff, resonance. A second of stereo noise, then silence in runs
// of 256 frames: the time from the last sound to the first run of zeros.
void BM_TimeToSilence(benchmark::State& state) {
  const auto cutoff = float(state.range(0));
  const auto resonance = float(state.range(1));
  double ms = 0;
  for (auto _ : state) {
    std::string error;
    std::unique_ptr<AdapterCore> core = AdapterCore::create(ZOLV_PLUGIN_PATH, 48000, 2, 256, &error);
    if (!core) {
      state.SkipWithError(error.c_str());
      return;
    }
    core->setParameter(0, cutoff);
    core->setParameter(1, resonance);
    std::vector<float> l(256);
    std::vector<float> r(256);
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {l.data(), r.data()};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int run = 0; run < 48000 / 256; ++run) {
      for (uint32_t i = 0; i < 256; ++i) {
        l[i] = noise(rng);
        r[i] = noise(rng);
      }
      core->process(in, out, 256);
    }
    size_t silentAt = 0;
    for (size_t run = 0; run < 48000 * 30 / 256; ++run) {
      std::fill(l.begin(), l.end(), 0.0f);
      std::fill(r.begin(), r.end(), 0.0f);
      if (core->process(in, out, 256) == zolv::plugin::RunResult::silent) {
        silentAt = run * 256;
        break;
      }
    }
    ms = 1000.0 * double(silentAt) / 48000.0;
  }
  state.counters["ms_to_zeros"] = ms;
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
BENCHMARK(BM_Asleep)->Apply(layouts);
BENCHMARK(BM_TimeToSilence)->ArgNames({"cutoff", "resonance"})->Args({5000, 1})->Args({1000, 4})->Args({10, 10})->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
