/*
 * Declares the low-pass model's rows and does the work the formats share: checks a model against
 * the effect's descriptor, maps a value to its 0 to 1 position and back, and turns values into
 * text and text into values. The free functions take a row and keep nothing between calls; the
 * values that change live in the store, as one atomic float per row. A row's place in the table is
 * the index that the lookups return and the store takes. The store's set clamps a value to its
 * row's range and drops a NaN, so readers need not check again.
 */
#include "zolv_parameters.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zolv::plugin {

namespace {

// The effect's two controls and the host's bypass. Names and the unit are
// the plug-ins' own; the effect's table only has to agree on the ranges.
constexpr ParameterRow kLowpassRows[] = {
    {0, "cutoff", "Cutoff freq", "Hz", 10.0f, 22000.0f, 5000.0f, Scale::logarithmic, Glide::ratio, 0},
    {1, "resonance", "Resonance", "", 1.0f, 10.0f, 1.0f, Scale::linear, Glide::difference, 1},
    {kBypassId, "bypass", "Bypass", "", 0.0f, 1.0f, 0.0f, Scale::linear, Glide::crossfade, -1},
};

// Goes through unsigned char because tolower is undefined for a negative char, which a byte above
// 127 can be.
std::string lowerCase(const char* text) {
  std::string out = text;
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Six significant digits, used for the reasons checkModel gives: 22000.0f comes out as "22000".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The process's locale may write a decimal comma: the texts here always
// use a point, whatever a host has set.
void toPoint(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == ',') {
      *text = '.';
    }
  }
}

// A decimal number at the start of text, read with a point whatever the
// locale; *rest after it. False when no number starts there.
bool readNumber(const char* text, double* value, const char** rest) {
  char buffer[64];
  size_t length = 0;
  const char* p = text;
  // Only these characters reach strtod, so it never sees words such as "inf" or "nan", nor a
  // hexadecimal prefix. "1.2 khz" copies "1.2" and stops at the space.
  while ((std::isdigit(static_cast<unsigned char>(*p)) != 0 || *p == '.' || *p == '-' || *p == '+' ||
          *p == 'e' || *p == 'E') &&
         length + 1 < sizeof buffer) {
    buffer[length++] = *p++;
  }
  buffer[length] = '\0';
  const char* point = std::localeconv()->decimal_point;
  // strtod expects the locale's own decimal point. One character replaces one character, so an
  // offset in the buffer is still the same offset in text, which *rest relies on.
  if (point != nullptr && point[0] != '\0' && point[0] != '.' && point[1] == '\0') {
    std::replace(buffer, buffer + length, '.', point[0]);
  }
  char* end = nullptr;
  *value = std::strtod(buffer, &end);
  // A lone sign or point holds no number. Of "5e" strtod takes the 5, and the e is left to the
  // caller as part of the rest.
  if (end == buffer) {
    return false;
  }
  *rest = text + (end - buffer);
  return true;
}

} // namespace

const ParameterModel kLowpassModel = {kLowpassRows, static_cast<int>(std::size(kLowpassRows))};

const ParameterRow* ParameterModel::find(uint32_t id) const {
  const int index = indexOf(id);
  return index >= 0 ? &rows[index] : nullptr;
}

int ParameterModel::indexOf(uint32_t id) const {
  for (int i = 0; i < count; ++i) {
    if (rows[i].id == id) {
      return i;
    }
  }
  return -1;
}

// The symbol need not end in a NUL, as in a saved record. Comparing lengths first keeps a prefix
// from matching: "cut" does not find "cutoff".
int ParameterModel::indexOfSymbol(const char* symbol, size_t length) const {
  for (int i = 0; i < count; ++i) {
    if (std::strlen(rows[i].symbol) == length && std::memcmp(rows[i].symbol, symbol, length) == 0) {
      return i;
    }
  }
  return -1;
}

bool checkModel(const ParameterModel& model, const ZOLV_DSP_DESCRIPTION_EX& d, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  // Comes first because the store and the state reader hold values in arrays of kMaxParameters.
  if (model.count < 0 || model.count > kMaxParameters) {
    reason = "the plug-in declares " + std::to_string(model.count) + " parameters, more than the " +
             std::to_string(kMaxParameters) + " it can hold";
    return false;
  }
  for (int i = 0; i < model.count; ++i) {
    const ParameterRow& row = model.rows[i];
    for (int j = 0; j < i; ++j) {
      // Effect rows are compared only when this row drives one, since -1 means none and must not
      // count as a clash.
      if (model.rows[j].id == row.id || std::strcmp(model.rows[j].symbol, row.symbol) == 0 ||
          (row.effectIndex >= 0 && model.rows[j].effectIndex == row.effectIndex)) {
        reason = std::string("the parameters ") + model.rows[j].symbol + " and " + row.symbol +
                 " share an id, a symbol or an effect row";
        return false;
      }
    }
    // Only the bypass may do without an effect row, and its range must be 0 to 1 because the store
    // turns its value into one of those two.
    if (row.effectIndex < 0) {
      if (row.id != kBypassId || row.min != 0.0f || row.max != 1.0f) {
        reason = std::string("the parameter ") + row.symbol + " drives no row of the effect's table";
        return false;
      }
      continue;
    }
    if (row.effectIndex >= d.paramCount || d.paramTable == nullptr) {
      reason = std::string("the effect's table has no row ") + std::to_string(row.effectIndex) + " for " +
               row.symbol + ": it has " + std::to_string(d.paramCount);
      return false;
    }
    const ZOLV_DSP_PARAMDESC& table = d.paramTable[row.effectIndex];
    if (table.min != row.min || table.max != row.max || table.defaultValue != row.defaultValue) {
      reason = std::string("the effect's row ") + std::to_string(row.effectIndex) + " for " + row.symbol +
               " runs from " + number(table.min) + " to " + number(table.max) + " (default " +
               number(table.defaultValue) + "); the plug-in shows " + number(row.min) + " to " +
               number(row.max) + " (default " + number(row.defaultValue) + ")";
      return false;
    }
    // positionOf divides by the minimum and takes a logarithm of the result, so 0 or less has no
    // place on this scale.
    if (row.scale == Scale::logarithmic && !(row.min > 0.0f)) {
      reason = std::string("the parameter ") + row.symbol + " has a logarithmic scale over a range not above 0";
      return false;
    }
  }
  return true;
}

// ---- Values and their texts ----

float clampToRange(const ParameterRow& row, float value) {
  if (std::isnan(value)) {
    return value;
  }
  return std::clamp(value, row.min, row.max);
}

// For the cutoff, 5000 Hz lies at ln(5000 / 10) / ln(22000 / 10), about 0.807; on the linear
// resonance scale 5.5 lies at 4.5 / 9 = 0.5.
double positionOf(const ParameterRow& row, float value) {
  const double v = clampToRange(row, value);
  // An empty range would divide by 0, so its one value is put at 0.
  if (std::isnan(v) || !(row.max > row.min)) {
    return std::isnan(v) ? v : 0.0;
  }
  if (row.scale == Scale::logarithmic) {
    return std::log(v / row.min) / std::log(static_cast<double>(row.max) / row.min);
  }
  return (v - row.min) / (static_cast<double>(row.max) - row.min);
}

float valueAt(const ParameterRow& row, double position) {
  if (std::isnan(position)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  const double p = std::clamp(position, 0.0, 1.0);
  double v;
  if (row.scale == Scale::logarithmic) {
    // Equal moves multiply by equal ratios: halfway along the cutoff is 10 * sqrt(2200), about 469
    // Hz, not 11005.
    v = row.min * std::exp(p * std::log(static_cast<double>(row.max) / row.min));
  } else {
    v = row.min + p * (static_cast<double>(row.max) - row.min);
  }
  // Rounding may leave the result just past an end of the range; the clamp brings it back.
  return clampToRange(row, static_cast<float>(v));
}

bool formatValue(const ParameterRow& row, float value, char* text, size_t size, bool withUnit) {
  if (text == nullptr || size == 0) {
    return false;
  }
  char buffer[80];
  if (row.glide == Glide::crossfade) {
    std::snprintf(buffer, sizeof buffer, "%s", value >= 0.5f ? "On" : "Off");
  } else {
    // The unit's own conversion, so that the texts agree with its report.
    std::snprintf(buffer, 48, "%.2f", static_cast<double>(value));
    toPoint(buffer);
    if (withUnit && row.unit[0] != '\0') {
      // The number takes at most 47 characters, the space 1, the unit 16 and the terminator 1: 65
      // of the buffer's 80 bytes.
      std::strcat(buffer, " ");
      std::strncat(buffer, row.unit, 16);
    }
  }
  std::snprintf(text, size, "%s", buffer);
  return true;
}

bool parseValue(const ParameterRow& row, const char* text, float* value) {
  if (text == nullptr || value == nullptr) {
    return false;
  }
  const char* p = text;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  std::string word = lowerCase(p);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) {
    word.pop_back();
  }
  // The bypass returns before any number is read, so it takes these four words and refuses "0.5".
  if (row.glide == Glide::crossfade) {
    if (word == "on" || word == "1") {
      *value = 1.0f;
      return true;
    }
    if (word == "off" || word == "0") {
      *value = 0.0f;
      return true;
    }
    return false;
  }
  if (!word.empty() && word[0] == '+') {
    word.erase(0, 1);
  }
  // Keeps the whole word within readNumber's buffer, so that a long number is refused instead of
  // being read in part.
  if (word.size() >= 64) {
    return false;
  }
  // A comma counts as a decimal mark, not as a thousands separator: "1,5" becomes "1.5".
  toPoint(word.data());
  double parsed = 0.0;
  const char* rest = nullptr;
  if (!readNumber(word.c_str(), &parsed, &rest) || !std::isfinite(parsed)) {
    return false;
  }
  while (*rest == ' ' || *rest == '\t') {
    ++rest;
  }
  const std::string suffix = rest;
  const std::string unit = lowerCase(row.unit);
  if (!suffix.empty() && suffix != unit) {
    // Only a row in Hz takes the kilo forms: "1.2 kHz" gives 1.2 * 1000 = 1200. A row without a
    // unit takes a bare number only.
    if (unit == "hz" && (suffix == "khz" || suffix == "k")) {
      parsed *= 1000.0;
    } else {
      return false;
    }
  }
  const float single = static_cast<float>(parsed);
  // A number can be finite as a double and not as a float: 1e39 goes to the maximum, -1e39 to the
  // minimum.
  if (!std::isfinite(single)) {
    *value = parsed > 0 ? row.max : row.min;
    return true;
  }
  *value = clampToRange(row, single);
  return true;
}

// ---- The store ----

ParameterStore::ParameterStore(const ParameterModel& model) : model_(model) {
  // Gives the rows their values before anyone reads them. The store keeps a reference to the
  // model, which must outlive it.
  setDefaults();
}

void ParameterStore::set(int index, float value) {
  if (index < 0 || index >= model_.count || index >= kMaxParameters || std::isnan(value)) {
    return;
  }
  const ParameterRow& row = model_.rows[index];
  float v = clampToRange(row, value);
  if (row.glide == Glide::crossfade) {
    v = v >= 0.5f ? 1.0f : 0.0f;
  }
  // Relaxed order suffices for a word that stands alone, but promises nothing between rows: a
  // reader may see a new cutoff beside an old resonance.
  values_[index].store(v, std::memory_order_relaxed);
}

void ParameterStore::setDefaults() {
  for (int i = 0; i < model_.count && i < kMaxParameters; ++i) {
    values_[i].store(model_.rows[i].defaultValue, std::memory_order_relaxed);
  }
}

} // namespace zolv::plugin
