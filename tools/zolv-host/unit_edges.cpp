/*
 * Works out which cutoff a unit really runs at and reports on standard error when it differs from
 * the request. CutoffWatch holds the latest cutoff and resonance; apply merges new settings into
 * them, then check compares the request with cutoffInEffect. For an effect that isOurLowpass
 * rejects, the cutoff passes through unchanged and the watch stays idle.
 */
#include "unit_edges.h"

#include "zolv_dsp_lowpass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace zolv::tool {

namespace {

// A name without a space is taken whole, because find then returns npos; "Cutoff freq" gives
// "cutoff".
std::string firstWord(const std::string& name) {
  std::string word = name.substr(0, name.find(' '));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word;
}

int findByFirstWord(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const std::string& word) {
  for (int i = 0; i < descriptor.paramCount; ++i) {
    if (firstWord(fieldText(descriptor.paramTable[i].name)) == word) {
      return i;
    }
  }
  return -1;
}

// The tool carries the low-pass's own design code; for another effect it
// knows nothing of the design.
bool isOurLowpass(const ZOLV_DSP_DESCRIPTION_EX& descriptor) {
  // The positions must match as well as the name, because CutoffWatch indexes paramTable with
  // these constants.
  return fieldText(descriptor.name) == fieldText(ZOLV::DSPLowPass::getDescriptionEx()->name) &&
         findByFirstWord(descriptor, "cutoff") == ZOLV::LOWPASS_PARAM_CUTOFF &&
         findByFirstWord(descriptor, "resonance") == ZOLV::LOWPASS_PARAM_RESONANCE;
}

} // namespace

double cutoffInEffect(const ZOLV_DSP_DESCRIPTION_EX& descriptor, int rate, double resonance, double cutoff) {
  if (!isOurLowpass(descriptor)) {
    return cutoff;
  }
  return ZOLV::designedCutoff(rate, static_cast<float>(resonance), static_cast<float>(cutoff));
}

std::string formatHz(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, hz == std::floor(hz) ? "%.0f Hz" : "%.2f Hz", hz);
  return text;
}

// Only a reference is kept, so the descriptor must outlive the watch. An index left at -1 is what
// turns apply off.
CutoffWatch::CutoffWatch(const ZOLV_DSP_DESCRIPTION_EX& descriptor, int rate)
    : descriptor_(descriptor), rate_(rate) {
  if (!isOurLowpass(descriptor)) {
    return;
  }
  cutoffIndex_ = ZOLV::LOWPASS_PARAM_CUTOFF;
  resonanceIndex_ = ZOLV::LOWPASS_PARAM_RESONANCE;
  cutoff_ = descriptor.paramTable[cutoffIndex_].defaultValue;
  resonance_ = descriptor.paramTable[resonanceIndex_].defaultValue;
}

void CutoffWatch::apply(const std::vector<ParameterSetting>& settings) {
  if (cutoffIndex_ < 0) {
    return;
  }
  for (const ParameterSetting& setting : settings) {
    if (setting.index == cutoffIndex_) {
      cutoff_ = setting.value;
    } else if (setting.index == resonanceIndex_) {
      resonance_ = setting.value;
    }
  }
  // Checking after the loop judges a cutoff and a resonance set together as one pair, never half
  // updated.
  check();
}

void CutoffWatch::check() {
  const double used = cutoffInEffect(descriptor_, rate_, resonance_, cutoff_);
  const float requested = static_cast<float>(cutoff_);
  // Both sides hold float precision: against the double 1000.1, a cutoff used exactly as asked
  // would still look different. NaN equals nothing, so it goes on to the messages.
  if (used == requested) {
    return;
  }
  const std::pair<double, double> key{cutoff_, resonance_};
  if (std::find(told_.begin(), told_.end(), key) != told_.end()) {
    return;
  }
  told_.push_back(key);
  char resonance[32];
  std::snprintf(resonance, sizeof resonance, "%g", resonance_);
  if (std::isnan(used)) {
    std::cerr << "zolv-host: warning: cutoff " << formatHz(cutoff_) << " with resonance " << resonance
              << " has no design at " << rate_ << " Hz; the unit keeps its previous one\n";
  } else if (requested > rate_ / 2.0) {
    // Dividing by 2.0 keeps the fraction of an odd rate: 44101 gives 22050.5.
    std::cerr << "zolv-host: note: cutoff " << formatHz(cutoff_) << " is above half the rate of " << rate_
              << " Hz; the unit uses " << formatHz(used) << ", 10 Hz below half the rate\n";
  } else {
    std::cerr << "zolv-host: warning: cutoff " << formatHz(cutoff_) << " with resonance " << resonance
              << " cannot be realised stably by the unit's float design at " << rate_ << " Hz; the unit uses "
              << formatHz(used) << ", the realisable cutoff next to it\n";
  }
}

} // namespace zolv::tool
