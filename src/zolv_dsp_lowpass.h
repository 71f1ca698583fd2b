// "ZOLV Lowpass": a resonant fourth-order low-pass filter, two cascaded
// second-order sections from a Butterworth prototype whose damping the
// resonance divides.
#pragma once

#include "zolv_dsp.h"

#include <atomic>
#include <cstdint>

extern "C" {
// The library's one entry point: the filled-in descriptor of the effect.
ZOLV_EXPORT ZOLV_DSP_DESCRIPTION_EX* ZOLVGetDSPDescriptionEx();
}

namespace ZOLV {

inline constexpr int LOWPASS_PARAM_CUTOFF = 0;
inline constexpr int LOWPASS_PARAM_RESONANCE = 1;
inline constexpr int LOWPASS_PARAM_COUNT = 2;
inline constexpr int LOWPASS_MAX_CHANNELS = 16; // channels with a mask bit and history

// The unit instance. The host provides its memory and fills in the base;
// nothing here constructs or destroys one, and the unit owns no memory.
class DSPLowPass : public DSPI {
public:
  float resonanceApplied;
  float resonanceRequested; // written by set-parameter, possibly on another thread
  float cutoffApplied;
  float cutoffRequested; // written by set-parameter, possibly on another thread
  float sectionGain[2];
  float history[LOWPASS_MAX_CHANNELS][4]; // per channel: w1, w2 of section 0, then of section 1
  float gain;
  float coef[2][4];      // per section: beta1, beta2, alpha1, alpha2
  float prototype[2][6]; // per section: a0, a1, a2, b0, b1, b2

  ZOLV_EXPORT static ZOLV_DSP_DESCRIPTION_EX* getDescriptionEx();

  // Create: called by the host once per unit, after it filled in the base.
  // Sets the global record, applies the defaults through the host's
  // setParameter and runs the first design.
  ZOLV_EXPORT static ZOLV_RESULT createCallback(ZOLV_DSP_STATE* state);
  ZOLV_EXPORT ZOLV_RESULT createInternal();

  // Set-parameter: stores a requested value and nothing else; real-time safe
  // and callable from any thread while the read path runs on another.
  ZOLV_EXPORT static ZOLV_RESULT setParameterCallback(ZOLV_DSP_STATE* state, int index, float value);
  ZOLV_EXPORT ZOLV_RESULT setParameterInternal(int index, float value);

  // Get-parameter: reports the requested value and its text (at most 15
  // characters and the terminator). Real-time safe.
  ZOLV_EXPORT static ZOLV_RESULT getParameterCallback(ZOLV_DSP_STATE* state, int index, float* value,
                                                      char* valueText);
  ZOLV_EXPORT ZOLV_RESULT getParameterInternal(int index, float* value, char* valueText);

  // Read: filters one block of interleaved samples on the host's audio
  // thread. Allocates nothing, takes no lock, makes no system call. A channel
  // whose memory is not finite at the end of the block (NaN or infinite
  // input, or finite input that overflowed) starts the next one from silence.
  ZOLV_EXPORT static ZOLV_RESULT readCallback(ZOLV_DSP_STATE* state, float* inBuffer, float* outBuffer,
                                              unsigned int length, int inChannels, int outChannels);
  ZOLV_EXPORT ZOLV_RESULT readInternal(float* inBuffer, float* outBuffer, unsigned int length, int inChannels,
                                       int outChannels);

  // The filter design; runs only from create and at the start of a block
  // whose parameters changed. A design that overflows or whose rounded
  // coefficients are not stable keeps the previous one.
  ZOLV_EXPORT ZOLV_RESULT updateState(float resonance, float cutoff);
  ZOLV_EXPORT ZOLV_RESULT szxform(float* a0, float* a1, float* a2, float* b0, float* b1, float* b2, float fc,
                                  float fs, float* k, float* coef);
  ZOLV_EXPORT ZOLV_RESULT prewarp(float* a0, float* a1, float* a2, float fc, float fs);
  ZOLV_EXPORT ZOLV_RESULT bilinear(float a0, float a1, float a2, float b0, float b1, float b2, float* k,
                                   float fs, float* coef);

  // The running value of one of the alternating offsets within one block.
  struct Offset {
    float value;
    float next() {
      float d = value;
      value = -d;
      return d;
    }
  };

  // One sample of one channel through both sections, on that channel's four
  // memory words; draws its offset from the block's share of the sequence.
  // The generic path's lanes compute exactly this, channel by channel.
  inline float filter(float input, float (&w)[4], Offset& dc) const;

private:
  void runGeneric(const float* in, float* out, unsigned int length, int channels, unsigned int active);
  void runOneChannel(int c, float d, const float* in, float* out, unsigned int length, size_t stride);
  static uint32_t reserveOffsets(std::atomic<uint32_t>& offset, uint64_t signChanges);
};

// The cutoff a design at this rate and resonance uses for the requested
// one: clamped 10 Hz below half the rate, or, where the float design cannot
// realise it, the realisable cutoff the design moves to; NaN where no design
// runs and the previous one stays. Not exported: for tools built with the
// unit's own objects, which report the cutoff in effect.
float designedCutoff(int sampleRate, float resonance, float cutoff);

ZOLV_EXPORT extern ZOLV_DSP_DESCRIPTION_EX dsplowpass;
ZOLV_EXPORT extern ZOLV_DSP_PARAMDESC dsplowpass_param[LOWPASS_PARAM_COUNT];

} // namespace ZOLV

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof" // a derived class without virtual functions
static_assert(offsetof(ZOLV::DSPLowPass, resonanceApplied) == 296);
static_assert(offsetof(ZOLV::DSPLowPass, resonanceRequested) == 300);
static_assert(offsetof(ZOLV::DSPLowPass, cutoffApplied) == 304);
static_assert(offsetof(ZOLV::DSPLowPass, cutoffRequested) == 308);
static_assert(offsetof(ZOLV::DSPLowPass, sectionGain) == 312);
static_assert(offsetof(ZOLV::DSPLowPass, history) == 320);
static_assert(offsetof(ZOLV::DSPLowPass, gain) == 576);
static_assert(offsetof(ZOLV::DSPLowPass, coef) == 580);
static_assert(offsetof(ZOLV::DSPLowPass, prototype) == 612);
static_assert(sizeof(ZOLV::DSPLowPass) == 660);
#pragma GCC diagnostic pop
#endif
