// Fuzz target for the low-pass unit: the input is a recipe of host calls on
// one unit (create, set-parameter with any bit pattern, get-parameter, the
// memory report, the sample rate, and blocks of any length, channel count and
// mask, in place or with separate buffers). After each call the unit must
// have done exactly its part; after each block nothing may be written outside
// the output, the input must be left alone, channels that are not filtered
// must be copied bit for bit, the memory of every filtered channel must be
// finite, and the output must be finite wherever the input is finite and
// within ±1e6 and the channel's memory came from such input.
#include "zolv_dsp_lowpass.h"
#include "zolv_memorytracker.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

using ZOLV::DSPLowPass;

namespace {

constexpr unsigned int kMaxFrames = 4096;
constexpr int kMaxChannels = 40;
constexpr size_t kMaxSamples = size_t(kMaxFrames) * kMaxChannels;
// Samples per input, so that no input takes long; enough for a slowly
// growing unstable design (0.5 Hz at 48 kHz overflows after 12 seconds).
constexpr size_t kSampleBudget = 600'000;
// Floats of pattern on either side of the output.
constexpr size_t kGuard = 64;
constexpr uint32_t kGuardBits = 0xDEADBEEFu;
// The host's text buffer for get-parameter, and pattern after it.
constexpr size_t kValueText = 16;
constexpr size_t kTextGuard = 16;
// Input within this bound must come out finite: a resonant peak of +37 dB,
// the larger ones of resonances beyond the range, and a redesign's rescale of
// the memory all leave a wide margin to the float range. Larger finite input
// may overflow, and the unit then clears the channel's memory; memory within
// the second bound counts as calm again.
constexpr float kCalmInput = 1e6f;
constexpr float kCalmMemory = 1e12f;

[[noreturn]] void fail(const char* what, long long detail) {
  std::fprintf(stderr, "lowpass fuzz: %s (%lld)\n", what, detail);
  std::abort();
}

class Recipe {
public:
  Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t word() {
    uint32_t hi = byte();
    return (hi << 8) | byte();
  }
  uint32_t bits() { return (word() << 16) | word(); }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

uint32_t floatBits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float bitsFloat(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// ---- The host ----

ZOLV_RESULT hostSetParameter(ZOLV::DSPI* unit, int index, float value) {
  return unit->description.setParam(&unit->state, index, value);
}

const ZOLV::DSPIOps kHostOps = {&hostSetParameter};

SystemState gSystem;
GlobalState gGlobalRecord;
alignas(16) unsigned char gInstance[sizeof(DSPLowPass)];
DSPLowPass* const gUnit = reinterpret_cast<DSPLowPass*>(gInstance);

// The requested values the unit must report.
uint32_t gCutoffBits, gResonanceBits;
// Channels whose memory came from calm input only, or has come back within
// the calm bound since: their output must stay finite for calm input. An
// unstable design fed calm input keeps the channel calm until its memory
// overflows.
bool gCalm[ZOLV::LOWPASS_MAX_CHANNELS];

float gIn[kMaxSamples];
float gInCopy[kMaxSamples];
float gOutRegion[kGuard + kMaxSamples + kGuard];

void create() {
  std::memset(gInstance, 0, sizeof gInstance);
  gUnit->ops = &kHostOps;
  gUnit->systemState = &gSystem;
  gUnit->globalState = &gGlobalRecord;
  gUnit->description = *ZOLVGetDSPDescriptionEx();
  if (gUnit->description.create(&gUnit->state) != RESULT_OK) {
    fail("create failed", 0);
  }
  gCutoffBits = floatBits(5000.0f);
  gResonanceBits = floatBits(1.0f);
  for (bool& calm : gCalm) {
    calm = true;
  }
}

int pickRate(Recipe& r) {
  static constexpr int kRates[] = {8000,  11025,  16000,  22050,  32000,   44100,  48000, 88200,
                                   96000, 176400, 192000, 384000, 0,       -1,     1,     2,
                                   20,    21,     22,     40,     INT_MAX, INT_MIN};
  const uint8_t b = r.byte();
  if (b < 0xF0) {
    return kRates[b % (sizeof kRates / sizeof kRates[0])];
  }
  return static_cast<int>(r.bits());
}

// ---- Parameters and the memory report ----

// Any bit pattern, or (since few patterns are ordinary numbers) a positive
// value from 2^-40 to 2^40, where cutoffs and resonances near and far
// outside their ranges lie.
uint32_t pickValue(Recipe& r) {
  const uint8_t b = r.byte();
  if (b < 0x40) {
    return r.bits();
  }
  const float mantissa = 1.0f + static_cast<float>(r.byte()) / 256.0f;
  return floatBits(std::ldexp(mantissa, static_cast<int>(b % 81) - 40));
}

void setParameter(Recipe& r) {
  const uint8_t b = r.byte();
  const int index = b < 0xF0 ? b % 2 : static_cast<int>(r.bits());
  const uint32_t value = pickValue(r);
  unsigned char before[sizeof gInstance];
  std::memcpy(before, gInstance, sizeof before);
  if (gUnit->description.setParam(&gUnit->state, index, bitsFloat(value)) != RESULT_OK) {
    fail("set-parameter failed for index", index);
  }
  // Only the requested field of the index changes.
  float* field = index == ZOLV::LOWPASS_PARAM_CUTOFF      ? &gUnit->cutoffRequested
                 : index == ZOLV::LOWPASS_PARAM_RESONANCE ? &gUnit->resonanceRequested
                                                          : nullptr;
  if (field != nullptr) {
    if (floatBits(*field) != value) {
      fail("set-parameter stored another value for index", index);
    }
    (index == ZOLV::LOWPASS_PARAM_CUTOFF ? gCutoffBits : gResonanceBits) = value;
    std::memcpy(before + (reinterpret_cast<unsigned char*>(field) - gInstance), &value, sizeof value);
  }
  if (std::memcmp(before, gInstance, sizeof before) != 0) {
    fail("set-parameter changed another field for index", index);
  }
}

void getParameter(Recipe& r) {
  const uint8_t b = r.byte();
  const int index = b < 0xF0 ? b % 3 : static_cast<int>(r.bits());
  const float untouched = bitsFloat(kGuardBits);
  float value = untouched;
  char text[kValueText + kTextGuard];
  std::memset(text, 'x', sizeof text);
  if (gUnit->description.getParam(&gUnit->state, index, &value, text) != RESULT_OK) {
    fail("get-parameter failed for index", index);
  }
  for (size_t i = kValueText; i < sizeof text; ++i) {
    if (text[i] != 'x') {
      fail("get-parameter wrote past the 16-byte text at", static_cast<long long>(i));
    }
  }
  if (index != ZOLV::LOWPASS_PARAM_CUTOFF && index != ZOLV::LOWPASS_PARAM_RESONANCE) {
    if (floatBits(value) != kGuardBits || text[0] != 'x') {
      fail("get-parameter wrote for index", index);
    }
    return;
  }
  if (floatBits(value) != (index == ZOLV::LOWPASS_PARAM_CUTOFF ? gCutoffBits : gResonanceBits)) {
    fail("get-parameter reported another value for index", index);
  }
  if (std::memchr(text, '\0', kValueText) == nullptr) {
    fail("get-parameter left the text unterminated for index", index);
  }
}

void reportMemory() {
  ZOLV::MemoryTracker tracker;
  if (gUnit->description.memoryUsed(&gUnit->state, &tracker) != RESULT_OK) {
    fail("memory report failed", 0);
  }
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    const unsigned int expected = c == ZOLV::MEMORY_CATEGORY_UNIT ? sizeof(DSPLowPass) : 0;
    if (tracker.counters[c] != expected) {
      fail("memory report wrong in category", c);
    }
  }
}

// ---- Blocks ----

// Noise of one of several amplitudes, then a few values that no signal
// should hold.
void fillInput(Recipe& r, size_t samples, int channels) {
  static constexpr float kAmplitudes[] = {1.0f, 1e-3f, 1e6f, 1e-38f, 1e30f, 3e38f};
  const float amplitude = kAmplitudes[r.byte() % (sizeof kAmplitudes / sizeof kAmplitudes[0])];
  uint32_t state = r.bits() | 1u;
  for (size_t i = 0; i < samples; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    gIn[i] = amplitude * (static_cast<float>(static_cast<int32_t>(state)) * (1.0f / 2147483648.0f));
  }
  if (samples == 0) {
    return;
  }
  const int specials = r.byte() % 4;
  for (int s = 0; s < specials; ++s) {
    const size_t at = r.bits() % samples;
    switch (r.byte() % 10) {
    case 0:
      gIn[at] = std::numeric_limits<float>::quiet_NaN();
      break;
    case 1:
      gIn[at] = -std::numeric_limits<float>::quiet_NaN();
      break;
    case 2:
      gIn[at] = std::numeric_limits<float>::infinity();
      break;
    case 3:
      gIn[at] = -std::numeric_limits<float>::infinity();
      break;
    case 4:
      gIn[at] = std::numeric_limits<float>::max();
      break;
    case 5:
      gIn[at] = std::numeric_limits<float>::denorm_min();
      break;
    case 6:
      gIn[at] = -0.0f;
      break;
    case 7: {
      // A square wave of 1e38 on one channel: finite samples that overflow
      // the recursion.
      const size_t period = 2 + r.byte() % 64;
      for (size_t i = at, f = 0; i < samples && f < 256; i += static_cast<size_t>(channels), ++f) {
        gIn[i] = (f / (period / 2)) % 2 == 0 ? 1e38f : -1e38f;
      }
      break;
    }
    default:
      gIn[at] = bitsFloat(r.bits());
      break;
    }
  }
}

bool filtered(int c, unsigned int mask) {
  return c < ZOLV::LOWPASS_MAX_CHANNELS && (mask & (1u << c)) != 0;
}

bool calmMemory(const float (&w)[4]) {
  for (float word : w) {
    if (!(std::fabs(word) <= kCalmMemory)) { // false for NaN
      return false;
    }
  }
  return true;
}

void checkGuards(const float* out, size_t samples) {
  for (size_t i = 0; i < kGuard; ++i) {
    if (floatBits(gOutRegion[i]) != kGuardBits) {
      fail("written before the output, float", static_cast<long long>(kGuard - i));
    }
    if (floatBits(out[samples + i]) != kGuardBits) {
      fail("written after the output, float", static_cast<long long>(i));
    }
  }
}

struct Block {
  unsigned int frames;
  int channels;
  unsigned int mask;
  bool inPlace;
  bool nullInput;
  size_t samples;
};

Block parseBlock(Recipe& r) {
  Block b;
  const uint8_t lengthByte = r.byte();
  b.frames = (lengthByte & 0x80) != 0 ? r.word() % (kMaxFrames + 1) : lengthByte % 70;
  b.channels = static_cast<int>(r.byte() % (kMaxChannels + 2)) - 1; // -1 to 40
  const uint8_t maskByte = r.byte();
  b.mask = (maskByte & 0x80) != 0 ? 0xFFFFu : r.word();
  b.inPlace = (maskByte & 0x40) != 0;
  b.nullInput = (maskByte & 0x3F) == 0x3F;
  b.samples = b.channels > 0 ? size_t(b.frames) * size_t(b.channels) : 0;
  return b;
}

// Without an input buffer the unit reads and writes nothing.
void checkNullInput(const Block& b) {
  for (size_t i = 0; i < kGuard + b.samples + kGuard; ++i) {
    const bool sample = i >= kGuard && i < kGuard + b.samples;
    if (floatBits(gOutRegion[i]) != (b.inPlace && sample ? floatBits(gIn[i - kGuard]) : kGuardBits)) {
      fail("a block without input wrote at", static_cast<long long>(i));
    }
  }
}

// Channels that are not filtered are copied; filtered ones stay finite for
// calm input from calm memory. Returns whether any channel was filtered.
bool checkChannels(const Block& b, const float* out) {
  bool ran = false;
  for (int c = 0; c < b.channels; ++c) {
    if (!filtered(c, b.mask)) {
      for (unsigned int f = 0; f < b.frames; ++f) {
        const size_t i = size_t(f) * b.channels + c;
        if (floatBits(out[i]) != floatBits(gInCopy[i])) {
          fail("a channel that is not filtered changed, channel", c);
        }
      }
      continue;
    }
    ran = true;
    for (unsigned int f = 0; f < b.frames && gCalm[c]; ++f) {
      gCalm[c] = std::fabs(gInCopy[size_t(f) * b.channels + c]) <= kCalmInput; // false for NaN
    }
    for (unsigned int f = 0; f < b.frames && gCalm[c]; ++f) {
      if (!std::isfinite(out[size_t(f) * b.channels + c])) {
        std::fprintf(stderr, "rate %d, cutoff %g, resonance %g, frame %u\n", gSystem.sampleRate,
                     double(gUnit->cutoffApplied), double(gUnit->resonanceApplied), f);
        fail("not finite from calm input and memory, channel", c);
      }
    }
  }
  return ran;
}

// After a block every filtered channel's memory is finite; without a
// redesign no other channel's memory changes.
void checkMemory(const Block& b, bool ran, bool redesign,
                 const float (&before)[ZOLV::LOWPASS_MAX_CHANNELS][4]) {
  for (int c = 0; c < ZOLV::LOWPASS_MAX_CHANNELS; ++c) {
    const float(&w)[4] = gUnit->history[c];
    if (ran && c < b.channels && filtered(c, b.mask)) {
      for (float word : w) {
        if (!std::isfinite(word)) {
          fail("memory not finite after a block, channel", c);
        }
      }
      gCalm[c] = gCalm[c] || calmMemory(w);
    } else if (!redesign && std::memcmp(w, before[c], sizeof w) != 0) {
      fail("memory of a channel that did not run changed, channel", c);
    }
  }
}

// One block of the input in gIn, with every check.
void runBlock(const Block& b) {
  for (size_t i = 0; i < kGuard + b.samples + kGuard; ++i) {
    gOutRegion[i] = bitsFloat(kGuardBits);
  }
  float* out = gOutRegion + kGuard;
  float* in = gIn;
  if (b.inPlace) {
    std::memcpy(out, gIn, b.samples * sizeof(float));
    in = out;
  }
  float before[ZOLV::LOWPASS_MAX_CHANNELS][4];
  std::memcpy(before, gUnit->history, sizeof before);
  const bool redesign = !(gUnit->cutoffApplied == gUnit->cutoffRequested) ||
                        !(gUnit->resonanceApplied == gUnit->resonanceRequested);

  gUnit->state.channelMask = static_cast<uint16_t>(b.mask);
  if (gUnit->description.read(&gUnit->state, b.nullInput ? nullptr : in, out, b.frames, b.channels,
                              b.channels) != RESULT_OK) {
    fail("read failed, frames", b.frames);
  }
  if (b.nullInput) {
    checkNullInput(b);
    return;
  }
  checkGuards(out, b.samples);
  if (!b.inPlace && std::memcmp(gIn, gInCopy, b.samples * sizeof(float)) != 0) {
    fail("the input buffer changed, frames", b.frames);
  }
  checkMemory(b, checkChannels(b, out), redesign, before);
}

// A block, sometimes filtered again and again with the same input: enough
// audio for a slowly growing design to overflow.
void blocks(Recipe& r, size_t& budget) {
  const Block b = parseBlock(r);
  const uint8_t repeatByte = r.byte();
  const int repeats = repeatByte >= 0xC0 ? 16 << (repeatByte & 7) : 1; // up to 2048
  fillInput(r, b.samples, b.channels);
  std::memcpy(gInCopy, gIn, b.samples * sizeof(float));
  for (int n = 0; n < repeats; ++n) {
    if (b.samples + 1 > budget) {
      budget = 0;
      return;
    }
    budget -= b.samples + 1;
    runBlock(b);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Recipe r(data, size);
  std::memset(&gSystem, 0, sizeof gSystem);
  std::memset(&gGlobalRecord, 0, sizeof gGlobalRecord);
  gSystem.sampleRate = pickRate(r);
  create();
  size_t budget = kSampleBudget;
  while (r.more() && budget > 0) {
    switch (r.byte() % 12) {
    case 0:
      gSystem.sampleRate = pickRate(r);
      create();
      break;
    case 1:
      gSystem.sampleRate = pickRate(r);
      break;
    case 2:
    case 3:
    case 4:
      setParameter(r);
      break;
    case 5:
      getParameter(r);
      break;
    case 6:
      reportMemory();
      break;
    default:
      blocks(r, budget);
      break;
    }
  }
  return 0;
}
