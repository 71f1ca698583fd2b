// Where the unit does not do what was asked: a cutoff above what the rate
// holds, or one the float design cannot realise, is designed at another
// cutoff. The unit says nothing of it, so the tool works out the cutoff in
// effect with the unit's own design code and says so, once per setting.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace zolv::tool {

// The cutoff the unit designs for these values at rate, or NaN where it
// designs nothing (and keeps its previous design); the requested cutoff
// itself for an effect other than the low-pass this tool is built with.
double cutoffInEffect(const ZOLV_DSP_DESCRIPTION_EX& descriptor, int rate, double resonance, double cutoff);

// "20 Hz" or "27.06 Hz": a cutoff as the messages show it.
std::string formatHz(double hz);

// Follows the values a unit is given and warns on standard error, once for
// each requested cutoff and resonance, when the cutoff in effect differs.
class CutoffWatch {
public:
  CutoffWatch(const ZOLV_DSP_DESCRIPTION_EX& descriptor, int rate);
  void apply(const std::vector<ParameterSetting>& settings);

private:
  void check();
  const ZOLV_DSP_DESCRIPTION_EX& descriptor_;
  int rate_;
  int cutoffIndex_ = -1;
  int resonanceIndex_ = -1;
  double cutoff_ = 0;
  double resonance_ = 1;
  std::vector<std::pair<double, double>> told_; // (cutoff, resonance) already warned of
};

} // namespace zolv::tool
