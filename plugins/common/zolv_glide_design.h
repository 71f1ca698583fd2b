// The intermediate filters of a glide, designed cheaply in the unit's own
// instance memory.
//
// While a control glides the unit needs a new filter every few frames. Each
// full design costs four tangents and some twenty double divisions; with the
// steps every 12 frames that is several times the filtering itself. The
// intermediate filters of a glide are ours to choose, so they come from a
// cheaper path: the prewarped frequency T = tan(pi fc / fs), which the unit's
// design computes from the cutoff, moves by a constant ratio from step to step
// (for the cutoff's logarithmic path that is the same path, in the prewarped
// frequency), and each section's coefficients follow from T and the damping
// with one division. The last step is the unit's own exact design: the core
// hands it the target through set-parameter as before, so the glide lands on
// the design a host would get, bit for bit.
//
// The filter is written where the unit keeps it, in the instance memory whose
// layout the engine's interface fixes: the coefficients, the gains, section
// 0's memory rescaled as the unit rescales it at a design, and the applied and
// requested values set alike so that the unit's next block takes the filter
// as it is instead of designing again. Nothing is exported from the effect
// library for this, and the unit's read path is the same for every host.
//
// Every filter written is strictly stable as rounded to float: in exact
// arithmetic the bilinear map of a damped analogue section always is; where
// float rounding would put a pole on the unit circle (a few hertz above 0 at
// high rates, just below half the rate) beta1 is moved inwards by the few
// units in the last place it takes.
#pragma once

#include <cstdint>

namespace ZOLV {
class DSPLowPass;
}

namespace zolv::plugin {

class GlideDesign {
public:
  explicit GlideDesign(int sampleRate);

  // A cutoff glide from `from` (the cutoff the unit has now, or the glide's
  // present value) to `to` in `steps` steps; the last step is the target's
  // exact design, which is the core's to hand over. A glide already running
  // goes on from the prewarped frequency it has reached.
  void startCutoff(float from, float to, uint32_t steps);
  // A resonance glide in `steps` equal steps, the values those of the
  // core's own path: from + k (to - from) / steps, summed in double.
  void startResonance(float from, float to, uint32_t steps);

  // One intermediate step: the next point of each glide (a parameter that
  // does not glide keeps the value given), written into the unit with
  // `cutoff` and `resonance` as its applied and requested values, and
  // `channels` channels' memory rescaled. False when the filter came out
  // unusable (a resonance below 1 or a NaN); the unit keeps the filter it
  // had.
  //
  // Each step also designs the next one ahead, into this object: that work
  // depends on nothing the unit computes, so the processor runs it beside
  // the recursion of the sub-block that follows instead of before it.
  bool step(ZOLV::DSPLowPass& unit, int channels, float cutoff, float resonance);

  // Before the last step: the unit's next block designs from its requested
  // values whatever they are, so the glide ends on the exact design even
  // when the target rounds to the last intermediate value.
  static void land(ZOLV::DSPLowPass& unit);

  // Forget a running glide (the unit went back to its state after create).
  void reset();

  // The prewarped frequency the unit's design uses for `cutoff` at this
  // rate, with its clamp below half the rate.
  double prewarped(float cutoff) const;

private:
  // One intermediate filter and the point it was designed for.
  struct Filter {
    double t = 0.0;
    float resonance = 0.0f;
    // As the unit keeps them: beta1, beta2, alpha1, alpha2; the alphas are
    // those of every design.
    float coef[2][4] = {{0.0f, 0.0f, 2.0f, 1.0f}, {0.0f, 0.0f, 2.0f, 1.0f}};
    float k[2] = {};
    float fromGain = 0.0f; // section 1's gain in the unit before this filter
    float factor = 1.0f;   // section 0's memory times this, when fromGain is not 0
    bool usable = false;
  };
  // Designed in place: a filter handed back by value went through the stack
  // in pieces of other sizes than it was read in, which stalled every step.
  void design(Filter& f, const ZOLV::DSPLowPass& unit, double t, float resonance, float fromGain);
  void designNow(const ZOLV::DSPLowPass& unit);

  double rate_;
  float highest_;       // the design's clamp below half the rate
  // The cutoff's path in the prewarped frequency.
  double t_ = 0.0;      // the present point; 0 before any step
  double ratio_ = 1.0;
  uint32_t cutoffLeft_ = 0; // intermediate steps still to come
  float cutoff_ = 0.0f;     // the cutoff t_ was last computed or stepped for
  // The resonance's path.
  double q_ = 0.0;
  double qStep_ = 0.0;
  uint32_t resonanceLeft_ = 0;
  float resonance_ = 0.0f; // the present value
  // The damping of the last resonance designed for.
  float dampingFor_ = 0.0f;
  double damping_[2] = {};
  // The filter into the unit's fields; nothing when it is not usable.
  static void write(ZOLV::DSPLowPass& unit, int channels, const Filter& f, float cutoff, float resonance);
  Filter now_;  // the present step's, when it could not be designed ahead
  Filter next_; // the next step's, designed ahead
};

} // namespace zolv::plugin
