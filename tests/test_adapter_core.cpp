// The adapter core that every plug-in format shares, driven directly: with
// steady controls its samples are those of one unit fed the whole signal,
// however the host cuts it into runs; a moved control glides in sub-blocks
// to exactly its target and then the runs go whole again; bypass crossfades
// with the filter running; what a host hands it out of range is clamped or
// ignored; the audio path makes no heap call and no system call.
#include "heap_call_counter.h"
#include "realtime_guard.h"
#include "signal_measures.h"
#include "zolv_adapter_core.h"
#include "zolv_dsp_lowpass.h"
#include "zolv_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using zolv::plugin::AdapterCore;
using zolv::plugin::kSubBlockFrames;
using zolv::plugin::ParameterInfo;
using zolv::plugin::Scale;

using zolv::test::bits;
using zolv::test::firstDifference;
using zolv::test::Planar;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Signals and references ----

// Seeded noise in [-0.5, 0.5), far from zero, so that the unit's tiny
// offsets against denormals never reach a sample's bits.
Planar noise(int channels, size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> magnitude(0.01f, 0.5f);
  Planar planar(channels, std::vector<float>(frames));
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      planar[c][f] = (rng() & 1) != 0 ? magnitude(rng) : -magnitude(rng);
    }
  }
  return planar;
}

std::unique_ptr<AdapterCore> makeCore(int channels, int rate = 48000, uint32_t maxFrames = 4096) {
  std::string error;
  std::unique_ptr<AdapterCore> core =
      AdapterCore::create(ZOLV_PLUGIN_PATH, rate, channels, maxFrames, &error);
  EXPECT_TRUE(core) << error;
  return core;
}

// Runs the signal through the core in runs cycling through `runs`, each
// also ended at the next of `cuts`; in place hands the same buffers to input
// and output. `before(start)` runs before the run starting at frame `start`.
template <class Before>
Planar runCore(AdapterCore& core, const Planar& input, const std::vector<uint32_t>& runs, bool inPlace,
               Before before, const std::vector<size_t>& cuts = {}) {
  Planar work = input;
  Planar output(input.size(), std::vector<float>(input[0].size()));
  const size_t frames = input[0].size();
  size_t next = 0;
  for (size_t start = 0; start < frames;) {
    size_t end = std::min<size_t>(start + runs[next++ % runs.size()], frames);
    for (size_t cut : cuts) {
      if (cut > start && cut < end) {
        end = cut;
      }
    }
    const uint32_t count = static_cast<uint32_t>(end - start);
    before(start);
    const float* in[2];
    float* out[2];
    for (size_t c = 0; c < input.size(); ++c) {
      in[c] = (inPlace ? output[c].data() : work[c].data()) + start;
      out[c] = output[c].data() + start;
      if (inPlace) {
        std::copy_n(input[c].data() + start, count, output[c].data() + start);
      }
    }
    core.process(in, out, count);
    start = end;
  }
  return output;
}

Planar runCore(AdapterCore& core, const Planar& input, const std::vector<uint32_t>& runs,
               bool inPlace = false) {
  return runCore(core, input, runs, inPlace, [](size_t) {});
}

// A unit of the reference host: `sets` are (frame, index, value), handed
// over before the block starting at that frame; the blocks run from one set
// to the next.
struct Set {
  size_t frame;
  int index;
  float value;
};

Planar runUnit(const Planar& input, int rate, const std::vector<Set>& sets) {
  std::string error;
  std::unique_ptr<zolv::host::Plugin> plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  EXPECT_TRUE(plugin) << error;
  if (!plugin) {
    return {};
  }
  zolv::host::Engine engine(rate);
  zolv::host::Unit unit(engine, *plugin);
  EXPECT_EQ(unit.create(), RESULT_OK);
  const int channels = static_cast<int>(input.size());
  const size_t frames = input[0].size();
  std::vector<float> interleaved(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      interleaved[f * channels + c] = input[c][f];
    }
  }
  size_t start = 0;
  for (size_t i = 0; i <= sets.size(); ++i) {
    const size_t end = i < sets.size() ? sets[i].frame : frames;
    if (end > start) {
      unit.read(&interleaved[start * channels], &interleaved[start * channels],
                static_cast<unsigned>(end - start), channels);
      start = end;
    }
    if (i < sets.size()) {
      unit.setParameter(sets[i].index, sets[i].value);
    }
  }
  Planar out(channels, std::vector<float>(frames));
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      out[c][f] = interleaved[f * channels + c];
    }
  }
  return out;
}

// ---- Steady controls ----

struct SteadyCase {
  const char* label;
  int channels;
  uint32_t maxFrames; // 0: the host gives none
  std::vector<uint32_t> runs;
  bool inPlace;
};

void PrintTo(const SteadyCase& c, std::ostream* os) {
  *os << c.label;
}

class AdapterCoreSteady : public ::testing::TestWithParam<SteadyCase> {};

// Targets set before the first frame are the host's initial settings: the
// unit takes them at once, and the core's samples are those of one unit
// that got the same settings and the whole signal in one block.
TEST_P(AdapterCoreSteady, MatchesOneUnitBitForBit) {
  const SteadyCase& c = GetParam();
  std::unique_ptr<AdapterCore> core = makeCore(c.channels, 44100, c.maxFrames);
  ASSERT_TRUE(core);
  const Planar input = noise(c.channels, 20011, 7);
  core->setParameter(0, 1200.0f);
  core->setParameter(1, 3.0f);
  const Planar got = runCore(*core, input, c.runs, c.inPlace);
  const Planar want = runUnit(input, 44100, {{0, 0, 1200.0f}, {0, 1, 3.0f}});
  EXPECT_EQ(firstDifference(got, want), "");
  EXPECT_FALSE(core->gliding());
  EXPECT_EQ(core->stats().parameterSets, 2u);
}

const SteadyCase kSteadyCases[] = {
    {"mono_runs_of_1", 1, 4096, {1}, false},
    {"mono_runs_of_7_in_place", 1, 4096, {7}, true},
    {"mono_runs_of_64", 1, 64, {64}, false},
    {"mono_runs_of_1000", 1, 0, {1000}, true},
    {"mono_runs_of_4096", 1, 4096, {4096}, false},
    {"stereo_runs_of_1", 2, 4096, {1}, false},
    {"stereo_runs_of_7_in_place", 2, 4096, {7}, true},
    {"stereo_runs_of_64", 2, 64, {64}, false},
    {"stereo_runs_of_1000_no_maximum", 2, 0, {1000}, true},
    {"stereo_runs_of_4096", 2, 4096, {4096}, false},
    {"stereo_runs_beyond_the_maximum", 2, 1000, {4096, 7, 2500}, false},
    {"stereo_assorted_in_place", 2, 4096, {1, 4096, 7, 1000, 64, 333}, true},
};
INSTANTIATE_TEST_SUITE_P(Runs, AdapterCoreSteady, ::testing::ValuesIn(kSteadyCases),
                         [](const auto& info) { return std::string(info.param.label); });

// With steady controls the unit filters each run whole: one read per run.
TEST(AdapterCore, SteadyRunsGoToTheUnitWhole) {
  std::unique_ptr<AdapterCore> mono = makeCore(1, 48000, 0);
  std::unique_ptr<AdapterCore> stereo = makeCore(2, 48000, 4096);
  ASSERT_TRUE(mono && stereo);
  runCore(*mono, noise(1, 5 * 8192, 3), {8192});
  runCore(*stereo, noise(2, 5 * 4096, 3), {4096});
  EXPECT_EQ(mono->stats().unitReads, 5u);
  EXPECT_EQ(stereo->stats().unitReads, 5u);
}

// ---- Glides ----

struct GlideCase {
  const char* label;
  int rate;
  int index;
  float from;
  float to;
};

void PrintTo(const GlideCase& c, std::ostream* os) {
  *os << c.label;
}

class AdapterCoreGlide : public ::testing::TestWithParam<GlideCase> {};

// A move glides in steps of one sub-block: the cutoff by a constant ratio,
// the resonance by a constant difference, one set-parameter per sub-block,
// and the last step is the target itself, handed over when the glide time
// is up; after that the core is steady again and hands runs over whole.
TEST_P(AdapterCoreGlide, StepsOncePerSubBlockToTheTarget) {
  const GlideCase& c = GetParam();
  std::unique_ptr<AdapterCore> core = makeCore(1, c.rate);
  ASSERT_TRUE(core);
  const ParameterInfo& p = core->info().parameters[c.index];
  const uint32_t subBlocks = core->glideSubBlocks();
  EXPECT_EQ(subBlocks, static_cast<uint32_t>(std::ceil(0.020 * c.rate / kSubBlockFrames)));

  const Planar input = noise(1, 3 * 4096, 11);
  core->setParameter(c.index, c.from);
  const size_t moveAt = 1000;
  std::vector<float> seen; // the unit's value at each frame
  runCore(*core, input, {1}, false, [&](size_t start) {
    if (start == moveAt) {
      core->setParameter(c.index, c.to);
    }
    if (start > 0) {
      seen.push_back(core->unitValue(c.index));
    }
  });
  seen.push_back(core->unitValue(c.index));

  std::vector<float> steps; // one value per sub-block of the glide
  for (uint32_t k = 0; k < subBlocks; ++k) {
    const size_t first = moveAt + k * kSubBlockFrames;
    steps.push_back(seen[first]);
    for (size_t f = first; f < first + kSubBlockFrames; ++f) {
      ASSERT_EQ(seen[f], steps.back()) << "frame " << f << " changed inside sub-block " << k;
    }
  }
  EXPECT_EQ(seen[moveAt - 1], c.from);
  EXPECT_EQ(steps.back(), c.to) << "the glide ends on the target";
  EXPECT_EQ(seen.back(), c.to);
  const double total = p.scale == Scale::logarithmic ? std::log(double(c.to) / c.from) : double(c.to) - c.from;
  for (uint32_t k = 0; k < subBlocks; ++k) {
    const double before = k == 0 ? c.from : steps[k - 1];
    const double step = p.scale == Scale::logarithmic ? std::log(steps[k] / before) : steps[k] - before;
    EXPECT_NEAR(step, total / subBlocks, 1e-5 * std::fabs(total)) << "step " << k;
  }
  EXPECT_EQ(core->stats().parameterSets, (c.from != p.defaultValue ? 1u : 0u) + subBlocks);
  EXPECT_FALSE(core->gliding());
  const uint64_t reads = core->stats().unitReads;
  runCore(*core, noise(1, 4096, 12), {4096});
  EXPECT_EQ(core->stats().unitReads, reads + 1) << "after the glide the run goes whole";
}

const GlideCase kGlideCases[] = {
    {"cutoff_up_48k", 48000, 0, 400.0f, 8000.0f},   {"cutoff_down_44k1", 44100, 0, 22000.0f, 10.0f},
    {"cutoff_96k", 96000, 0, 1000.0f, 3000.0f},     {"resonance_up_48k", 48000, 1, 1.0f, 10.0f},
    {"resonance_down_44k1", 44100, 1, 7.5f, 2.25f},
};
INSTANTIATE_TEST_SUITE_P(Moves, AdapterCoreGlide, ::testing::ValuesIn(kGlideCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The samples of a glide do not depend on how the host cuts the runs: the
// sub-block boundaries carry on from one run into the next. A new target
// during a glide starts a glide of its own from where the unit is, at the
// next boundary. When the glides are over the unit holds exactly the design a
// unit set to the targets has.
TEST(AdapterCore, GlideSamplesDoNotDependOnTheRuns) {
  const Planar input = noise(2, 6000, 5);
  const size_t firstMove = 700;
  const size_t secondMove = 1203; // inside the first glide, between boundaries
  const std::vector<size_t> cuts = {firstMove, secondMove};
  auto move = [](AdapterCore& core, size_t start) {
    if (start == firstMove) {
      core.setParameter(0, 300.0f);
      core.setParameter(1, 4.0f);
    } else if (start == secondMove) {
      core.setParameter(0, 12000.0f);
    }
  };
  // Frame by frame, noting every value the unit is handed and where: a value
  // handed in the previous frame's process call took effect at that frame.
  std::unique_ptr<AdapterCore> traced = makeCore(2);
  ASSERT_TRUE(traced);
  std::vector<Set> sets = {{0, 0, 5000.0f}, {0, 1, 1.0f}};
  float last[2] = {5000.0f, 1.0f};
  const Planar want = runCore(*traced, input, {1}, false, [&](size_t start) {
    for (int p = 0; p < 2; ++p) {
      if (start > 0 && traced->unitValue(p) != last[p]) {
        last[p] = traced->unitValue(p);
        sets.push_back({start - 1, p, last[p]});
      }
    }
    move(*traced, start);
  });
  const std::vector<Set> changes(sets.begin() + 2, sets.end());
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().frame, firstMove);
  for (const Set& s : changes) {
    EXPECT_EQ((s.frame - firstMove) % kSubBlockFrames, 0u)
        << "a value handed between boundaries, frame " << s.frame;
  }
  {
    // A core that takes the targets at once designs them through set-parameter.
    std::unique_ptr<AdapterCore> direct = makeCore(2);
    ASSERT_TRUE(direct);
    direct->setParameter(0, 12000.0f);
    direct->setParameter(1, 4.0f);
    runCore(*direct, noise(2, 16, 6), {16});
    const auto* got = static_cast<const ZOLV::DSPLowPass*>(traced->unitMemory());
    const auto* exact = static_cast<const ZOLV::DSPLowPass*>(direct->unitMemory());
    EXPECT_EQ(std::memcmp(got->coef, exact->coef, sizeof exact->coef), 0) << "coefficients after the glide";
    EXPECT_EQ(std::memcmp(&got->gain, &exact->gain, sizeof exact->gain), 0) << "gain after the glide";
    EXPECT_EQ(std::memcmp(got->sectionGain, exact->sectionGain, sizeof exact->sectionGain), 0);
  }
  const size_t secondGlide = firstMove + ((secondMove - firstMove) / kSubBlockFrames + 1) * kSubBlockFrames;
  const Set lastCutoff =
      *std::find_if(changes.rbegin(), changes.rend(), [](const Set& s) { return s.index == 0; });
  EXPECT_EQ(lastCutoff.value, 12000.0f);
  EXPECT_EQ(lastCutoff.frame, secondGlide + (traced->glideSubBlocks() - 1) * kSubBlockFrames);
  const Set lastResonance =
      *std::find_if(changes.rbegin(), changes.rend(), [](const Set& s) { return s.index == 1; });
  EXPECT_EQ(lastResonance.value, 4.0f);
  EXPECT_EQ(lastResonance.frame, firstMove + (traced->glideSubBlocks() - 1) * kSubBlockFrames);

  // The glide's intermediate filters are the core's own design, so the frame
  // by frame run is the reference every other cut of the runs must give.
  // (That the glide lands on the unit's exact design, and what its filters
  // are, the glide design's own tests check.)
  for (const std::vector<uint32_t>& runs :
       std::vector<std::vector<uint32_t>>{{7}, {64}, {1000}, {4096}, {5, 300, 1, 64, 2000}}) {
    SCOPED_TRACE("runs of " + std::to_string(runs[0]) + (runs.size() > 1 ? " and others" : ""));
    std::unique_ptr<AdapterCore> core = makeCore(2);
    ASSERT_TRUE(core);
    const Planar got = runCore(
        *core, input, runs, runs.size() > 1, [&](size_t start) { move(*core, start); }, cuts);
    EXPECT_EQ(firstDifference(got, want), "");
  }
}

// ---- Values from the host ----

struct TargetCase {
  const char* label;
  int index;
  float value;
  float expected; // the target afterwards; NaN: unchanged
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.label;
}

class AdapterCoreTargets : public ::testing::TestWithParam<TargetCase> {};

// A host's value beyond a range is clamped to it; a NaN or an index the
// effect lacks changes nothing, and starts no glide.
TEST_P(AdapterCoreTargets, ClampsOrIgnores) {
  const TargetCase& c = GetParam();
  std::unique_ptr<AdapterCore> core = makeCore(1);
  ASSERT_TRUE(core);
  runCore(*core, noise(1, 256, 1), {256});
  core->setParameter(c.index, c.value);
  const float cutoff = core->parameter(0);
  const float resonance = core->parameter(1);
  if (std::isnan(c.expected)) {
    EXPECT_EQ(cutoff, 5000.0f);
    EXPECT_EQ(resonance, 1.0f);
  } else {
    EXPECT_EQ(core->parameter(c.index), c.expected);
  }
  runCore(*core, noise(1, 4096, 2), {4096});
  for (int p = 0; p < 2; ++p) {
    EXPECT_FALSE(std::isnan(core->unitValue(p)));
  }
  if (std::isnan(c.expected)) {
    EXPECT_EQ(core->stats().parameterSets, 0u) << "nothing reached the unit";
  } else {
    EXPECT_EQ(core->unitValue(c.index), c.expected) << "the glide ends on the clamped value";
  }
}

const TargetCase kTargetCases[] = {
    {"cutoff_nan", 0, kNan, kNan},
    {"cutoff_above_range", 0, 1e9f, 22000.0f},
    {"cutoff_infinite", 0, kInf, 22000.0f},
    {"cutoff_below_range", 0, 1.0f, 10.0f},
    {"cutoff_negative", 0, -5.0f, 10.0f},
    {"cutoff_minus_infinity", 0, -kInf, 10.0f},
    {"resonance_nan", 1, -kNan, kNan},
    {"resonance_below_range", 1, 0.5f, 1.0f},
    {"resonance_above_range", 1, 11.0f, 10.0f},
    {"index_minus_one", -1, 100.0f, kNan},
    {"index_beyond_the_table", 2, 100.0f, kNan},
};
INSTANTIATE_TEST_SUITE_P(Values, AdapterCoreTargets, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(AdapterCore, ReportsNoValueForAnUnknownParameter) {
  std::unique_ptr<AdapterCore> core = makeCore(1);
  ASSERT_TRUE(core);
  EXPECT_TRUE(std::isnan(core->parameter(-1)));
  EXPECT_TRUE(std::isnan(core->parameter(2)));
  EXPECT_TRUE(std::isnan(core->unitValue(2)));
}

// After a run that ends on a broken sample (a NaN or an infinity among the
// host's samples) the core restarts the whole filter, so that the output is
// finite again from the next run on and equals a fresh filter's.
TEST(AdapterCore, RecoversFromNonFiniteInput) {
  for (int channels : {1, 2}) {
    for (float poison : {kNan, kInf}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(poison));
      std::unique_ptr<AdapterCore> core = makeCore(channels);
      ASSERT_TRUE(core);
      core->setParameter(0, 800.0f);
      Planar input = noise(channels, 4 * 512, 9);
      input[channels - 1][700] = poison;
      const Planar got = runCore(*core, input, {512});
      EXPECT_FALSE(std::isfinite(got[channels - 1][1023])) << "the broken run keeps what the filter made";
      EXPECT_EQ(core->stats().recoveries, 1u);
      for (size_t c = 0; c < got.size(); ++c) {
        for (size_t f = 1024; f < got[c].size(); ++f) {
          ASSERT_TRUE(std::isfinite(got[c][f])) << "channel " << c << " frame " << f;
        }
      }
      // Restarted with the current values: the same as a fresh unit at 800 Hz
      // from that run on.
      const Planar tail = [&] {
        Planar t(channels);
        for (int c = 0; c < channels; ++c) {
          t[c].assign(input[c].begin() + 1024, input[c].end());
        }
        return t;
      }();
      Planar gotTail(channels);
      for (int c = 0; c < channels; ++c) {
        gotTail[c].assign(got[c].begin() + 1024, got[c].end());
      }
      EXPECT_EQ(firstDifference(gotTail, runUnit(tail, 48000, {{0, 0, 800.0f}})), "");
    }
  }
}

// ---- Events ----

using zolv::plugin::kBypassId;
using zolv::plugin::ParameterEvent;
using zolv::plugin::RunResult;

// A warm-up run without events, then one run of 512 frames with `events`,
// then a run of 512 without: the concatenated output, stereo at 48 kHz.
Planar runPattern(const std::vector<ParameterEvent>& events) {
  std::unique_ptr<AdapterCore> core = makeCore(2, 48000, 512);
  if (!core) {
    return {};
  }
  const Planar input = noise(2, 256 + 512 + 512, 5);
  Planar output(2, std::vector<float>(input[0].size()));
  size_t start = 0;
  for (uint32_t frames : {256u, 512u, 512u}) {
    const float* in[2] = {input[0].data() + start, input[1].data() + start};
    float* out[2] = {output[0].data() + start, output[1].data() + start};
    const bool withEvents = start == 256;
    core->process(in, out, frames, withEvents ? events.data() : nullptr,
                  withEvents ? static_cast<uint32_t>(events.size()) : 0);
    start += frames;
  }
  return output;
}

// The first frame of the evented run where two outputs differ; -1 for none.
long divergence(const Planar& a, const Planar& b) {
  for (size_t f = 0; f < a[0].size(); ++f) {
    for (size_t c = 0; c < a.size(); ++c) {
      if (bits(a[c][f]) != bits(b[c][f])) {
        return static_cast<long>(f) - 256;
      }
    }
  }
  return -1;
}

struct PatternCase {
  const char* label;
  std::vector<ParameterEvent> events;
  std::vector<ParameterEvent> baseline;
  long diverges; // the frame of the evented run where the outputs part; -1: never
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << c.label;
}

class AdapterCoreEvents : public ::testing::TestWithParam<PatternCase> {};

// Every face hands its events to the core as one list, so when a change is
// heard is decided here alone: at its own frame while no control glides,
// at the next sub-block boundary while one does (sub-blocks count from the
// glide's start), with the next run for an event beyond this one; what is
// no change (a NaN, an unknown id, the current value) changes no sample.
TEST_P(AdapterCoreEvents, TakeEffectWhereTheCoreSchedulesThem) {
  const PatternCase& c = GetParam();
  const Planar got = runPattern(c.events);
  const Planar base = runPattern(c.baseline);
  ASSERT_FALSE(got.empty() || base.empty());
  EXPECT_EQ(divergence(got, base), c.diverges);
}

constexpr float kNanValue = std::numeric_limits<float>::quiet_NaN();
const PatternCase kPatternCases[] = {
    {"cutoff_at_its_frame", {{37, 0, 800.0f}}, {}, 37},
    {"resonance_at_its_frame", {{300, 1, 4.0f}}, {}, 300},
    {"bypass_at_its_frame", {{200, kBypassId, 1.0f}}, {}, 200},
    {"during_a_glide_at_the_next_boundary", {{10, 0, 800.0f}, {100, 1, 4.0f}}, {{10, 0, 800.0f}}, 10 + 8 * 12},
    {"on_a_boundary_at_once", {{10, 0, 800.0f}, {106, 1, 4.0f}}, {{10, 0, 800.0f}}, 106},
    {"a_new_target_mid_glide", {{10, 0, 800.0f}, {50, 0, 300.0f}}, {{10, 0, 800.0f}}, 58},
    {"boundaries_count_from_the_glide_start", {{0, 0, 800.0f}, {400, 1, 4.0f}}, {{0, 0, 800.0f}}, 408},
    {"beyond_the_run_with_the_next", {{5000, 0, 800.0f}}, {}, 512},
    {"behind_the_frame_reached_counts_there", {{300, 0, 800.0f}, {100, 0, 300.0f}}, {{300, 0, 300.0f}}, -1},
    {"the_last_of_one_frame_wins", {{64, 0, 800.0f}, {64, 0, 300.0f}}, {{64, 0, 300.0f}}, -1},
    {"infinity_is_clamped", {{64, 0, INFINITY}}, {{64, 0, 22000.0f}}, -1},
    {"beyond_the_range_is_clamped", {{64, 1, -3.0f}, {64, 0, 22000.0f}}, {{64, 0, 22000.0f}}, -1},
    {"nan_is_no_value", {{64, 0, kNanValue}}, {}, -1},
    {"unknown_id_is_no_parameter", {{64, 99, 800.0f}, {70, 0x62797074, 1.0f}}, {}, -1},
    {"the_current_value_is_no_change", {{64, 0, 5000.0f}, {65, kBypassId, 0.0f}}, {}, -1},
};
INSTANTIATE_TEST_SUITE_P(Patterns, AdapterCoreEvents, ::testing::ValuesIn(kPatternCases),
                         [](const auto& info) { return std::string(info.param.label); });

// With no control gliding, an event's frame is sample-accurate: the run
// cut there and the value set between the halves gives the same samples.
TEST(AdapterCore, AnEventIsACutAtItsFrame) {
  std::unique_ptr<AdapterCore> listed = makeCore(1, 44100, 1024);
  std::unique_ptr<AdapterCore> cut = makeCore(1, 44100, 1024);
  ASSERT_TRUE(listed && cut);
  const Planar input = noise(1, 3000, 6);
  const ParameterEvent events[] = {{333, 0, 1200.0f}, {2000, 1, 6.0f}};
  Planar got(1, std::vector<float>(3000));
  Planar want(1, std::vector<float>(3000));
  const float* in = input[0].data();
  float* out = got[0].data();
  listed->process(&in, &out, 3000, events, 2);
  size_t at = 0;
  for (const auto& [end, index, value] : std::vector<std::tuple<size_t, int, float>>{
           {333, 0, 1200.0f}, {2000, 1, 6.0f}, {3000, -1, 0.0f}}) {
    const float* i = input[0].data() + at;
    float* o = want[0].data() + at;
    cut->process(&i, &o, static_cast<uint32_t>(end - at));
    if (index >= 0) {
      cut->setParameter(index, value);
    }
    at = end;
  }
  EXPECT_EQ(firstDifference(got, want), "");
}

// ---- Silence ----

// After the input stops, once the output has stayed below -200 dBFS with
// the input silent for silenceFrames(), the core puts out exact zeros
// without running the unit and says so; when sound returns, the samples
// are those of a filter created at that frame, bit for bit.
TEST(AdapterCore, FallsSilentAndWakesAsAFreshFilter) {
  // The most resonant, lowest setting rings longest: about 10 s to -200 dBFS.
  for (const auto& [cutoff, resonance, seconds] : {std::tuple{5000.0f, 1.0f, 2}, std::tuple{10.0f, 10.0f, 16}}) {
    SCOPED_TRACE("cutoff " + std::to_string(cutoff) + ", resonance " + std::to_string(resonance));
    std::unique_ptr<AdapterCore> core = makeCore(2, 48000, 256);
    ASSERT_TRUE(core);
    core->setParameter(0, cutoff);
    core->setParameter(1, resonance);
    const size_t burst = 4800;
    const size_t total = 48000 * static_cast<size_t>(seconds);
    Planar input = noise(2, total, 7);
    const size_t wake = total - 4096;
    for (size_t f = burst; f < wake; ++f) {
      input[0][f] = 0.0f;
      input[1][f] = 0.0f;
    }
    Planar output(2, std::vector<float>(total));
    size_t firstSilentRun = 0;
    uint64_t readsAsleep = 0;
    bool sawSound = false;
    for (size_t start = 0; start < total; start += 256) {
      const float* in[2] = {input[0].data() + start, input[1].data() + start};
      float* out[2] = {output[0].data() + start, output[1].data() + start};
      const uint64_t reads = core->stats().unitReads;
      const RunResult r = core->process(in, out, 256);
      if (r == RunResult::silent) {
        if (firstSilentRun == 0) {
          firstSilentRun = start;
        }
        readsAsleep += core->stats().unitReads - reads;
        for (size_t f = start; f < start + 256; ++f) {
          ASSERT_EQ(bits(output[0][f]), 0u) << "frame " << f;
          ASSERT_EQ(bits(output[1][f]), 0u) << "frame " << f;
        }
      } else if (firstSilentRun != 0 && start + 256 <= wake) {
        ADD_FAILURE() << "sound again at frame " << start << " with the input silent";
      }
      sawSound = sawSound || r == RunResult::sound;
    }
    ASSERT_TRUE(sawSound);
    ASSERT_GT(firstSilentRun, burst) << "the output never fell silent";
    EXPECT_EQ(readsAsleep, 0u) << "the unit ran while asleep";
    // Before the zeros, the output was under the silence level for the
    // whole hold: nothing above -200 dBFS was cut.
    for (size_t f = firstSilentRun - core->silenceFrames(); f < firstSilentRun; ++f) {
      ASSERT_LT(std::fabs(output[0][f]), zolv::plugin::kSilenceLevel) << "frame " << f;
    }
    // Awake again: a fresh filter fed the rest.
    std::unique_ptr<AdapterCore> fresh = makeCore(2, 48000, 256);
    ASSERT_TRUE(fresh);
    fresh->setParameter(0, cutoff);
    fresh->setParameter(1, resonance);
    Planar rest(2);
    for (int c = 0; c < 2; ++c) {
      rest[c].assign(input[c].begin() + static_cast<long>(wake), input[c].end());
    }
    const Planar want = runCore(*fresh, rest, {4096});
    Planar got(2);
    for (int c = 0; c < 2; ++c) {
      got[c].assign(output[c].begin() + static_cast<long>(wake), output[c].end());
    }
    EXPECT_EQ(firstDifference(got, want), "");
  }
}

// ---- Bypass ----

// The crossfade: bit for bit the filtered signal before the switch, a
// raised-cosine mix of fadeFrames() frames that stays between the two
// signals, then bit for bit the dry input; switched back halfway, the fade
// turns round where it is and is wet again after as many frames as it ran.
// The filter runs all along: once wet again the samples are those of a
// filter that was never bypassed.
TEST(AdapterCore, BypassCrossfadesWithTheFilterRunning) {
  for (int channels : {1, 2}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::to_string(channels) + " channels" + (inPlace ? ", in place" : ""));
      const Planar input = noise(channels, 12000, 4);
      std::unique_ptr<AdapterCore> wet = makeCore(channels);
      std::unique_ptr<AdapterCore> core = makeCore(channels);
      ASSERT_TRUE(wet && core);
      const uint32_t fade = core->fadeFrames();
      EXPECT_EQ(fade, 240u);
      wet->setParameter(0, 700.0f);
      core->setParameter(0, 700.0f);
      const size_t on = 2000;
      const size_t off = 5000;
      const size_t onAgain = 8000;
      const size_t offHalfway = onAgain + fade / 2;
      const Planar want = runCore(*wet, input, {100}, inPlace);
      const Planar got = runCore(*core, input, {100}, inPlace,
                                 [&](size_t start) {
                                   if (start == on || start == onAgain) {
                                     core->setBypassed(true);
                                   } else if (start == off || start == offHalfway) {
                                     core->setBypassed(false);
                                   }
                                 },
                                 {on, off, onAgain, offHalfway});
      EXPECT_EQ(firstDifference(got, want, 0, on), "");
      EXPECT_EQ(firstDifference(got, input, on + fade - 1, off), "");
      EXPECT_EQ(firstDifference(got, want, off + fade - 1, onAgain), "");
      // The last step of a fade lands on the end's own gain.
      EXPECT_EQ(firstDifference(got, want, offHalfway + fade / 2 - 1), "");
      EXPECT_NE(firstDifference(got, want, offHalfway + fade / 2 - 2), "")
          << "the fade back took as long as it ran";
      for (size_t c = 0; c < got.size(); ++c) {
        for (size_t f = on; f < on + fade; ++f) {
          const float lo = std::min(input[c][f], want[c][f]);
          const float hi = std::max(input[c][f], want[c][f]);
          ASSERT_TRUE(got[c][f] >= lo - 1e-6f && got[c][f] <= hi + 1e-6f)
              << "channel " << c << " frame " << f;
        }
        // Halfway, a raised cosine gives both signals the same weight.
        const size_t mid = on + fade / 2 - 1;
        EXPECT_NEAR(got[c][mid], 0.5f * (input[c][mid] + want[c][mid]), 1e-6f);
      }
    }
  }
}

// A format may set targets from another thread than the audio thread (a
// host's main thread loading a state): each target is one atomic word, so
// the thread sanitizer build sees no race, and the audio thread glides to
// the last value set.
TEST(AdapterCore, TargetsMayBeSetFromAnotherThread) {
  std::unique_ptr<AdapterCore> core = makeCore(2);
  ASSERT_TRUE(core);
  const Planar input = noise(2, 256, 6);
  Planar output = input;
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) {
      core->setParameter(0, 200.0f + float(i % 1000));
      core->setBypassed(i % 3 == 0);
      EXPECT_FALSE(std::isnan(core->parameter(0)));
    }
    core->setParameter(0, 4321.0f);
    core->setBypassed(false);
    done.store(true);
  });
  const float* in[2] = {input[0].data(), input[1].data()};
  float* out[2] = {output[0].data(), output[1].data()};
  while (!done.load()) {
    core->process(in, out, 256);
  }
  setter.join();
  for (int i = 0; i < 100; ++i) {
    core->process(in, out, 256);
  }
  EXPECT_EQ(core->unitValue(0), 4321.0f);
  EXPECT_FALSE(core->gliding());
}

// ---- Reset ----

// Reset brings the filter back to its state after create, without the heap:
// afterwards the core gives what a fresh one gives with the same targets,
// taken at once.
TEST(AdapterCore, ResetGivesAFreshFilter) {
  std::unique_ptr<AdapterCore> used = makeCore(2);
  std::unique_ptr<AdapterCore> fresh = makeCore(2);
  ASSERT_TRUE(used && fresh);
  used->setParameter(0, 300.0f);
  runCore(*used, noise(2, 1000, 1), {64}, false, [&](size_t start) {
    if (start == 640) {
      used->setParameter(0, 9000.0f);
      used->setParameter(1, 6.0f);
      used->setBypassed(true);
    }
  });
  ASSERT_TRUE(used->gliding());
  used->reset();
  EXPECT_FALSE(used->gliding());
  fresh->setParameter(0, 9000.0f);
  fresh->setParameter(1, 6.0f);
  fresh->setBypassed(true);
  const Planar input = noise(2, 3000, 2);
  // Bypassed at once: dry from the first frame.
  EXPECT_EQ(firstDifference(runCore(*used, input, {64}), input), "");
  EXPECT_EQ(firstDifference(runCore(*fresh, input, {64}), input), "");
  used->setBypassed(false);
  fresh->setBypassed(false);
  const Planar after = noise(2, 3000, 3);
  EXPECT_EQ(firstDifference(runCore(*used, after, {64}), runCore(*fresh, after, {64})), "");
}

// ---- Creation ----

struct RefusalCase {
  const char* label;
  double rate;
  int channels;
  const char* effect; // null: the built effect
  const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class AdapterCoreRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AdapterCoreRefuses, SaysWhy) {
  const RefusalCase& c = GetParam();
  std::string error;
  EXPECT_EQ(
      AdapterCore::create(c.effect != nullptr ? c.effect : ZOLV_PLUGIN_PATH, c.rate, c.channels, 512, &error),
      nullptr);
  EXPECT_NE(error.find(c.says), std::string::npos) << error;
}

const RefusalCase kRefusalCases[] = {
    {"rate_zero", 0.0, 1, nullptr, "sample rate of 0 Hz"},
    {"rate_below_40", 39.99, 2, nullptr, "from 40 to"},
    {"rate_negative", -48000.0, 1, nullptr, "sample rate"},
    {"rate_nan", std::numeric_limits<double>::quiet_NaN(), 1, nullptr, "sample rate"},
    {"rate_infinite", std::numeric_limits<double>::infinity(), 2, nullptr, "sample rate"},
    {"rate_beyond_an_int", 3e9, 1, nullptr, "sample rate"},
    {"rate_above_768k", 768001.0, 2, nullptr, "from 40 to 768000 Hz"},
    {"no_channels", 48000.0, 0, nullptr, "1 or 2"},
    {"three_channels", 48000.0, 3, nullptr, "1 or 2"},
    {"missing_effect", 48000.0, 1, "/nonexistent/libzolv_lowpass.so", "/nonexistent/libzolv_lowpass.so"},
    {"no_effect_path", 48000.0, 1, "", "folder is unknown"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, AdapterCoreRefuses, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The fixture effect's two rows as a plug-in would declare them.
const zolv::plugin::ParameterRow kFixtureRows[] = {
    {7, "amount", "Amount", "%", 0.0f, 100.0f, 50.0f, Scale::linear, zolv::plugin::Glide::difference, 0},
    {9, "depth", "Depth", "", 1.0f, 10.0f, 2.0f, Scale::logarithmic, zolv::plugin::Glide::ratio, 1},
    {zolv::plugin::kBypassId, "bypass", "Bypass", "", 0.0f, 1.0f, 0.0f, Scale::linear,
     zolv::plugin::Glide::crossfade, -1},
};
const zolv::plugin::ParameterModel kFixtureModel = {kFixtureRows, 3};

// An effect whose unit cannot be created is given up with its result, and
// leaves nothing locked: a second attempt, and a sound effect after it, are
// answered too. Run in a child under a time limit, so that a lock left held
// fails the test instead of hanging the run.
TEST(AdapterCore, AFailedCreateLeavesNothingLocked) {
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    std::string said;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      if (AdapterCore::create(ZOLV_FIXTURE_DIR "/create_fails.so", 48000, 2, 512, &error, nullptr,
                              kFixtureModel) != nullptr) {
        _exit(3);
      }
      said += error + "\n";
    }
    std::string error;
    const bool sound = AdapterCore::create(ZOLV_PLUGIN_PATH, 48000, 2, 512, &error) != nullptr;
    said += sound ? "sound\n" : error;
    const ssize_t written = write(channel[1], said.data(), said.size());
    _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 4);
  }
  close(channel[1]);
  int status = 0;
  pid_t done = 0;
  // Generous for a sanitized build on a busy machine; a lock left held never
  // ends.
  for (int waited = 0; waited < 3000 && done == 0; ++waited) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) {
      usleep(10000);
    }
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(channel[0]);
    FAIL() << "creating a unit that fails did not return within 30 s: a lock is left held";
  }
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
  const std::string once = "the effect's create failed with result 44\n";
  EXPECT_EQ(said, once + once + "sound\n");
}

// The plug-ins' parameters are declared, not read from the effect's table:
// the table's names and labels, and rows the model does not show, change
// nothing a host or a saved state sees. A table that no longer fits the
// model (a range moved, a row gone) refuses the module, saying where.
TEST(AdapterCore, ATableEditChangesNoParameterOrRefusesTheModule) {
  zolv::plugin::EffectInfo real;
  std::string error;
  ASSERT_TRUE(zolv::plugin::describeEffect(ZOLV_PLUGIN_PATH, &real, &error)) << error;
  for (const char* edit : {"lowpass_renamed", "lowpass_added"}) {
    SCOPED_TRACE(edit);
    zolv::plugin::EffectInfo edited;
    ASSERT_TRUE(zolv::plugin::describeEffect(std::string(ZOLV_FIXTURE_DIR "/") + edit + ".so", &edited, &error))
        << error;
    ASSERT_EQ(edited.parameters.size(), real.parameters.size());
    for (size_t i = 0; i < real.parameters.size(); ++i) {
      EXPECT_EQ(edited.parameters[i].id, real.parameters[i].id);
      EXPECT_STREQ(edited.parameters[i].symbol, real.parameters[i].symbol);
      EXPECT_STREQ(edited.parameters[i].name, real.parameters[i].name);
      EXPECT_STREQ(edited.parameters[i].unit, real.parameters[i].unit);
      EXPECT_EQ(edited.parameters[i].scale, real.parameters[i].scale);
    }
    ASSERT_NE(edited.bypass, nullptr);
    EXPECT_EQ(edited.bypass->id, real.bypass->id);
  }
  const std::pair<const char*, const char*> refusals[] = {
      {"lowpass_range_differs", "row 0 for cutoff runs from 10 to 20000"},
      {"lowpass_row_missing", "has no row 1 for resonance"},
  };
  for (const auto& [edit, says] : refusals) {
    SCOPED_TRACE(edit);
    EXPECT_EQ(AdapterCore::create(std::string(ZOLV_FIXTURE_DIR "/") + edit + ".so", 48000, 2, 256, &error),
              nullptr);
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

TEST(AdapterCore, RunsFromTheLowestRate) {
  std::unique_ptr<AdapterCore> core = makeCore(1, 40);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->glideSubBlocks(), 1u);
  const Planar got = runCore(*core, noise(1, 100, 1), {10}, false, [&](size_t start) {
    if (start == 50) {
      core->setParameter(0, 10.0f);
    }
  });
  for (float x : got[0]) {
    ASSERT_TRUE(std::isfinite(x));
  }
}

TEST(AdapterCore, DescribesTheEffectFromItsTable) {
  zolv::plugin::EffectInfo info;
  std::string error;
  ASSERT_TRUE(zolv::plugin::describeEffect(ZOLV_PLUGIN_PATH, &info, &error)) << error;
  std::unique_ptr<zolv::host::Plugin> plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  ASSERT_TRUE(plugin) << error;
  const ZOLV_DSP_DESCRIPTION_EX& d = *plugin->descriptor();
  EXPECT_EQ(info.name, zolv::host::fieldText(d.name));
  EXPECT_EQ(info.version, d.version);
  // The declared rows, each agreeing with the table row it drives; the
  // scale is declared, not read from the label.
  ASSERT_EQ(info.parameters.size(), static_cast<size_t>(d.paramCount));
  const char* symbols[] = {"cutoff", "resonance"};
  const Scale scales[] = {Scale::logarithmic, Scale::linear};
  for (int i = 0; i < d.paramCount; ++i) {
    const ParameterInfo& p = info.parameters[i];
    EXPECT_EQ(p.effectIndex, i);
    EXPECT_EQ(p.id, static_cast<uint32_t>(i));
    EXPECT_STREQ(p.name, zolv::host::fieldText(d.paramTable[i].name).c_str());
    EXPECT_STREQ(p.symbol, symbols[i]);
    EXPECT_EQ(p.min, d.paramTable[i].min);
    EXPECT_EQ(p.max, d.paramTable[i].max);
    EXPECT_EQ(p.defaultValue, d.paramTable[i].defaultValue);
    EXPECT_EQ(p.scale, scales[i]);
  }
  ASSERT_NE(info.bypass, nullptr);
  EXPECT_EQ(info.bypass->id, zolv::plugin::kBypassId);
  EXPECT_STREQ(info.parameters[0].unit, "Hz");
  EXPECT_FALSE(zolv::plugin::describeEffect("/nonexistent/libzolv_lowpass.so", &info, &error));
  EXPECT_NE(error.find("/nonexistent/libzolv_lowpass.so"), std::string::npos) << error;
}

// ---- Values and texts ----

const ParameterInfo& cutoffInfo() {
  return zolv::plugin::kLowpassModel.rows[0];
}

const ParameterInfo& resonanceInfo() {
  return zolv::plugin::kLowpassModel.rows[1];
}

// Every float of both ranges (a seeded sample of them) comes back from its
// position unchanged, so a format that carries positions loses nothing.
TEST(AdapterValues, PositionsRoundTripEveryValue) {
  for (const ParameterInfo& p : {cutoffInfo(), resonanceInfo()}) {
    const uint32_t seed = 20240601;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(p.min, p.max);
    for (int i = 0; i < 100000; ++i) {
      const float v = i == 0 ? p.min : i == 1 ? p.max : dist(rng);
      ASSERT_EQ(zolv::plugin::valueAt(p, zolv::plugin::positionOf(p, v)), v) << p.name << " seed " << seed;
    }
  }
  const ParameterInfo cutoff = cutoffInfo();
  EXPECT_EQ(zolv::plugin::positionOf(cutoff, 10.0f), 0.0);
  EXPECT_EQ(zolv::plugin::positionOf(cutoff, 22000.0f), 1.0);
  // Logarithmic: halfway is the geometric mean.
  EXPECT_NEAR(zolv::plugin::valueAt(cutoff, 0.5), std::sqrt(10.0 * 22000.0), 1e-3);
  EXPECT_NEAR(zolv::plugin::valueAt(resonanceInfo(), 0.5), 5.5, 1e-6);
  EXPECT_EQ(zolv::plugin::valueAt(cutoff, -1.0), 10.0f);
  EXPECT_EQ(zolv::plugin::valueAt(cutoff, 2.0), 22000.0f);
  EXPECT_TRUE(std::isnan(zolv::plugin::valueAt(cutoff, std::nan(""))));
}

struct TextCase {
  const char* label;
  bool cutoff;
  const char* text;
  bool accepted;
  float value;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.label;
}

class AdapterTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(AdapterTexts, ParsesWhatAUserTypes) {
  const TextCase& c = GetParam();
  float value = -1.0f;
  EXPECT_EQ(zolv::plugin::parseValue(c.cutoff ? cutoffInfo() : resonanceInfo(), c.text, &value), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(value, c.value);
  } else {
    EXPECT_EQ(value, -1.0f) << "a refused text leaves the value alone";
  }
}

const TextCase kTextCases[] = {
    {"plain_number", true, "800", true, 800.0f},
    {"with_unit", true, "800 Hz", true, 800.0f},
    {"unit_any_case_no_space", true, "800hz", true, 800.0f},
    {"kilohertz", true, " 1.2 kHz ", true, 1200.0f},
    {"k_suffix", true, "12k", true, 12000.0f},
    {"decimal_comma", false, "1,5", true, 1.5f},
    {"leading_plus", false, "+2", true, 2.0f},
    {"exponent", true, "1e3", true, 1000.0f},
    {"clamped_above", true, "1e9", true, 22000.0f},
    {"clamped_below", false, "0", true, 1.0f},
    {"beyond_float", true, "1e300", true, 22000.0f},
    {"as_displayed", true, "5000.00 Hz", true, 5000.0f},
    {"word", true, "loud", false, 0.0f},
    {"empty", false, "", false, 0.0f},
    {"nan", true, "nan", false, 0.0f},
    {"infinity", false, "inf", false, 0.0f},
    {"unit_of_another_parameter", false, "3 Hz", false, 0.0f},
    {"trailing_garbage", true, "800 Hzz", false, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Texts, AdapterTexts, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(AdapterValues, FormatsLikeTheUnit) {
  char text[32];
  ASSERT_TRUE(zolv::plugin::formatValue(cutoffInfo(), 5000.0f, text, sizeof text));
  EXPECT_STREQ(text, "5000.00 Hz");
  ASSERT_TRUE(zolv::plugin::formatValue(resonanceInfo(), 1.0f, text, sizeof text));
  EXPECT_STREQ(text, "1.00");
  ASSERT_TRUE(zolv::plugin::formatValue(cutoffInfo(), 469.0416f, text, sizeof text));
  EXPECT_STREQ(text, "469.04 Hz");
  char small[5];
  ASSERT_TRUE(zolv::plugin::formatValue(cutoffInfo(), 22000.0f, small, sizeof small));
  EXPECT_STREQ(small, "2200");
  EXPECT_FALSE(zolv::plugin::formatValue(cutoffInfo(), 1.0f, text, 0));
  // What is shown parses back to the value shown.
  float back = 0.0f;
  ASSERT_TRUE(zolv::plugin::formatValue(cutoffInfo(), 1234.5f, text, sizeof text));
  ASSERT_TRUE(zolv::plugin::parseValue(cutoffInfo(), text, &back));
  EXPECT_EQ(back, 1234.5f);
}

// ---- The audio path ----

// A host moving both controls at every run of 64 frames, toggling bypass
// and cutting runs short: the core makes no heap call and no system call.
struct MovingWork {
  std::unique_ptr<AdapterCore> mono = makeCore(1, 48000, 64);
  std::unique_ptr<AdapterCore> stereo = makeCore(2, 44100, 0);
  Planar input = noise(2, 8192, 8);
  Planar output = input;

  bool ok() const { return mono && stereo; }
  void run() {
    const float* in[2] = {input[0].data(), input[1].data()};
    float* out[2] = {output[0].data(), output[1].data()};
    for (int i = 0; i < 2000; ++i) {
      const float cutoff = i % 2 == 0 ? 400.0f + float(i % 50) : 8000.0f;
      mono->setParameter(0, cutoff);
      mono->setParameter(1, 1.0f + float(i % 9));
      stereo->setParameter(0, i % 17 == 0 ? kNan : cutoff * 1.5f);
      mono->setBypassed(i % 40 < 3);
      stereo->setBypassed(i % 25 == 0);
      mono->process(in, out, 64);
      stereo->process(in, out, 1 + static_cast<uint32_t>(i * 37 % 8192));
      if (i == 1000) {
        stereo->reset();
      }
    }
  }
};

TEST(AdapterCoreRealTime, MovingControlsMakeNoHeapCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  MovingWork work;
  ASSERT_TRUE(work.ok());
  const long before = zolv::test::heapCallCount();
  work.run();
  EXPECT_EQ(zolv::test::heapCallCount() - before, 0);
  EXPECT_GT(work.mono->stats().parameterSets, 2000u) << "the glides did run";
  zolv::test::heapCallsFromALibrary();
  EXPECT_EQ(zolv::test::heapCallCount() - before, 2) << "the counter counts";
#endif
}

TEST(AdapterCoreRealTime, MovingControlsMakeNoSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#else
  MovingWork work;
  ASSERT_TRUE(work.ok());
  ZOLV_SKIP_WITHOUT_SECCOMP();
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp([&] { work.run(); }));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#endif
}

} // namespace
