// The plug-ins' parameters, declared once: what every format shows (ids,
// symbols, names, units, ranges, scales), how a change glides, and which row
// of the effect's own table each one drives. The LV2 data, the CLAP and VST3
// parameter lists and the saved state all come from here, so a rename or a
// new row in the effect's table changes none of them; a model that no longer
// fits the effect's table refuses the module instead.
#pragma once

#include "zolv_dsp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace zolv::plugin {

// How a position from 0 to 1 (a host's knob, a VST3 normalised value) maps
// onto the range: declared per row, never guessed from the unit's text.
enum class Scale : uint8_t { linear, logarithmic };

// How a moved control reaches the unit: by a constant ratio per sub-block
// (a frequency, heard logarithmically), by a constant difference, or as the
// bypass's crossfade between the dry and the filtered signal.
enum class Glide : uint8_t { ratio, difference, crossfade };

// The bypass is a row of the model with an id of its own, far from the
// effect's rows, so that a longer table never moves it ("byps").
inline constexpr uint32_t kBypassId = 0x62797073;
// More rows than any model needs; the store holds this many.
inline constexpr int kMaxParameters = 16;

struct ParameterRow {
  uint32_t id;        // stable across builds: automation and state name it
  const char* symbol; // the LV2 port symbol and the key in saved states
  const char* name;   // what hosts show
  const char* unit;   // "Hz", or empty
  float min;
  float max;
  float defaultValue;
  Scale scale;
  Glide glide;
  int effectIndex; // the row of the effect's table it drives; -1 for the bypass
};

// A model: its rows, the bypass among them.
struct ParameterModel {
  const ParameterRow* rows;
  int count;

  // The row with this id, or null.
  const ParameterRow* find(uint32_t id) const;
  // Its place among the rows, or -1.
  int indexOf(uint32_t id) const;
  int indexOfSymbol(const char* symbol, size_t length) const;
  // The bypass row's place; -1 when the model has none.
  int bypassIndex() const { return indexOf(kBypassId); }
};

// The low-pass effect's model.
extern const ParameterModel kLowpassModel;

// Whether the model fits the effect's descriptor: each row drives a row the
// table has, with the same range and default, no two rows drive the same
// one, ids and symbols are unique, the bypass row is 0 to 1. The table may
// have rows the model does not show. False with the first misfit in *why.
bool checkModel(const ParameterModel& model, const ZOLV_DSP_DESCRIPTION_EX& descriptor, std::string* why);

// ---- Values and their texts, the same in every format ----

// The value within the row's range; a NaN stays a NaN.
float clampToRange(const ParameterRow& row, float value);
// Where value lies on the row's declared scale, 0 at the minimum and 1 at the
// maximum; valueAt is its inverse (position clamped to 0..1). A round trip
// gives the same float back.
double positionOf(const ParameterRow& row, float value);
float valueAt(const ParameterRow& row, double position);
// The value as the unit shows it, two decimals, then the unit when withUnit:
// "5000.00 Hz", "1.00"; the bypass as "On" or "Off". Cut to fit size bytes,
// terminator included; false for no room. Independent of the locale.
bool formatValue(const ParameterRow& row, float value, char* text, size_t size, bool withUnit = true);
// A number, optionally followed by the unit ("800", "800 Hz", "1.2 kHz",
// "1,5"), clamped to the range; the bypass also as "on"/"off". False for
// anything else or a non-finite number. Independent of the locale.
bool parseValue(const ParameterRow& row, const char* text, float* value);

// ---- The store ----

// Every parameter's current value, one atomic word per row: the faces write
// it (a host's set, a loaded state), the core reads it and writes the values
// of the events it schedules; nothing else keeps a copy. Any thread, real
// time safe: one relaxed load or store each.
class ParameterStore {
public:
  explicit ParameterStore(const ParameterModel& model);
  const ParameterModel& model() const { return model_; }
  // The value of the row at index, clamped; NaN and an unknown index are
  // ignored. A bypass value is on from 0.5.
  void set(int index, float value);
  // Inline: the core reads every row at each sub-block boundary.
  float get(int index) const {
    if (index < 0 || index >= model_.count || index >= kMaxParameters) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    return values_[index].load(std::memory_order_relaxed);
  }
  // Every row back to its default.
  void setDefaults();

private:
  const ParameterModel& model_;
  std::atomic<float> values_[kMaxParameters];
};

} // namespace zolv::plugin
