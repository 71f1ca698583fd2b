// What happens to the unit's output on its way into the file: the dry/wet
// mix and the gain (after the unit, never on its input), the level figures of
// the summary, and, for whole-number sample types, the quantisation with TPDF
// dither and the count of clipped samples.
#pragma once

#include "audio_file.h"
#include "output_format.h"

#include <cstdint>
#include <vector>

namespace zolv::tool {

// Peak and RMS of a stream of samples, all channels together, over the
// finite samples; NaN and infinities are counted apart, with the first one's
// place, so that no figure hides them.
class Levels {
public:
  // position is the frame of the first sample, channels the samples per
  // frame (for the place of the first non-finite one).
  void add(const float* samples, size_t count, int64_t position = 0, int channels = 1);
  double peak() const { return peak_; }
  double rms() const;
  // In dB relative to full scale (1.0); -infinity for silence.
  double peakDb() const;
  double rmsDb() const;
  int64_t finite() const { return count_; }
  int64_t nonFinite() const { return nonFinite_; }
  int64_t firstNonFiniteFrame() const { return firstFrame_; }
  int firstNonFiniteChannel() const { return firstChannel_; }

private:
  double peak_ = 0;
  double sumSquares_ = 0;
  int64_t count_ = 0; // finite samples
  int64_t nonFinite_ = 0;
  int64_t firstFrame_ = -1;
  int firstChannel_ = 0;
};

// The first sample beyond full scale of a whole-number output, and how many.
struct Clipping {
  int64_t samples = 0;
  int64_t firstFrame = -1;
  int firstChannel = 0;
};

class OutputStage {
public:
  // gain is a factor, mix the wet share from 0 to 1.
  OutputStage(AudioOutput& output, const OutputPlan& plan, int channels, double gain, double mix);

  // dry is the block as the unit got it; wet the unit's output, which this
  // overwrites with what goes to the file. position is the block's first frame.
  void write(const float* dry, float* wet, sf_count_t frames, int64_t position);

  const Levels& levels() const { return levels_; }
  const Clipping& clipping() const { return clipping_; }
  // Non-finite samples written as silence into a whole-number output.
  int64_t silenced() const { return silenced_; }

private:
  void blend(const float* dry, float* wet, size_t count) const;
  void quantise(const float* samples, size_t count, int64_t position);
  uint32_t nextRandom();

  AudioOutput& output_;
  int channels_;
  int bits_;
  bool dither_;
  double wetGain_;
  double dryGain_;
  bool plain_; // gain 1 and mix 1: the unit's samples go out as they are
  uint32_t random_ = 0x2545F491u;
  Levels levels_;
  Clipping clipping_;
  int64_t silenced_ = 0;
  std::vector<int> whole_;
};

} // namespace zolv::tool
