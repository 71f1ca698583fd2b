// The one adapter core every plug-in format shares: it loads the effect
// library through the reference host engine, creates one unit for the
// format's channel layout, and turns a host's control moves into glides, its
// bypass into a crossfade and its buffers into the unit's interleaved blocks.
// Each format (LV2, CLAP, VST3) is a thin face over it, so every format gives
// the same samples.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolv::host {
class Engine;
class Plugin;
class Unit;
} // namespace zolv::host

namespace zolv::plugin {

// ---- Tuning ----

// While a control glides, the unit gets one new value every kSubBlockFrames
// frames. Each value costs the unit one redesign, as much as filtering some
// 40 mono samples, so the length trades the glide's cost against its steps:
// 12 frames keeps a cutoff toggled between 400 and 8000 Hz near -69 dB of
// stepping noise above 2 kHz at 44.1 and 48 kHz, where 16 frames already
// reaches -63 dB.
inline constexpr uint32_t kSubBlockFrames = 12;
// A control move is spread over this long: long enough that a sweep over
// the whole cutoff range takes 80 steps of under 4 % each at 48 kHz, short
// enough that a hand on a knob or a drawn automation step still sounds
// immediate. It is the usual smoothing time of hosts' own filters, so
// figures compare like for like.
inline constexpr double kGlideSeconds = 0.020;
// The bypass crossfade: a raised-cosine fade between the dry input and the
// filtered output, long enough that neither end of it clicks, short enough to
// feel instant.
inline constexpr double kBypassFadeSeconds = 0.005;
// The lowest cutoff, 10 Hz, must stay 10 Hz below half the rate, where the
// unit's design keeps it: a lower rate has no low-pass to design. The unit
// takes the rate as an int.
inline constexpr double kMinSampleRate = 2 * (10.0 + 10.0);
inline constexpr double kMaxSampleRate = INT_MAX;
// Without a maximum block length from the host, runs are cut into chunks of
// this many frames; a larger maximum is capped, so that a host's outlandish
// figure cannot make create fail.
inline constexpr uint32_t kFallbackChunkFrames = 4096;
inline constexpr uint32_t kMaxChunkFrames = 65536;
inline constexpr int kMaxChannels = 2;
// More parameters than any face needs; an effect with more is refused.
inline constexpr int kMaxParameters = 16;
// The effect library each format ships beside its own module.
inline constexpr char kEffectFile[] = ZOLV_EFFECT_FILE;

// ---- The effect's description ----

// One parameter as every format shows it, read from the effect's own
// parameter table.
struct ParameterInfo {
  int index = 0;
  std::string name;   // "Cutoff freq"
  std::string symbol; // "cutoff": the first word, lower case
  std::string unit;   // "hz", or empty
  float min = 0.0f;
  float max = 0.0f;
  float defaultValue = 0.0f;
  bool logarithmic = false; // a frequency: shown and glided on a logarithmic scale
};

// What a format's descriptor needs, without creating a unit.
struct EffectInfo {
  std::string name;     // the descriptor's name
  uint32_t version = 0; // the descriptor's version word
  std::vector<ParameterInfo> parameters;
};

// The effect library in the same folder as the module holding `address`
// (a function of the adapter): formats ship the effect beside their module.
// Empty when the module cannot be found.
std::string effectPathBeside(const void* address);

// Loads the effect at effectPath and reads its descriptor; false, saying why
// in *error, when it cannot be loaded or is not one a host can drive.
// Not real-time.
bool describeEffect(const std::string& effectPath, EffectInfo* info, std::string* error);

// ---- Values and their texts, the same in every format ----

// value within the parameter's range; a NaN stays a NaN.
float clampToRange(const ParameterInfo& parameter, float value);
// Where value lies on the parameter's scale, 0 at the minimum and 1 at the
// maximum: logarithmic for a frequency, linear otherwise. valueAt is its
// inverse (position clamped to 0..1); a round trip gives the same float back.
double positionOf(const ParameterInfo& parameter, float value);
float valueAt(const ParameterInfo& parameter, double position);
// The value as the unit shows it, two decimals, then the unit: "5000.00 Hz",
// "1.00". Cut to fit size bytes, terminator included; false for no room.
// Independent of the process's locale.
bool formatValue(const ParameterInfo& parameter, float value, char* text, size_t size);
// A number, optionally followed by the unit ("800", "800 Hz", "1.2 kHz",
// "1,5"), clamped to the range; false for anything else or a non-finite number.
bool parseValue(const ParameterInfo& parameter, const char* text, float* value);

// ---- The core ----

class AdapterCore {
public:
  // What the core has done, for tests and benchmarks.
  struct Stats {
    uint64_t unitReads = 0;     // read calls made on the unit
    uint64_t parameterSets = 0; // set-parameter calls after create
    uint64_t recoveries = 0;    // times the filter was restarted after a non-finite output
  };

  // Creates one unit at sampleRate for `channels` (1 or 2) channels; every
  // buffer is sized here for blocks of up to maxFrames (0: the host gives no
  // bound, blocks are cut into chunks internally). Not real-time. Returns null,
  // saying why in *error, for a rate the unit cannot design for or an effect
  // it cannot drive.
  static std::unique_ptr<AdapterCore> create(const std::string& effectPath, double sampleRate, int channels,
                                             uint32_t maxFrames, std::string* error);
  ~AdapterCore();
  AdapterCore(const AdapterCore&) = delete;
  AdapterCore& operator=(const AdapterCore&) = delete;

  const EffectInfo& info() const { return info_; }
  int channels() const { return channels_; }
  int sampleRate() const { return sampleRate_; }
  // How long a glide lasts: glideSubBlocks() sub-blocks of kSubBlockFrames.
  uint32_t glideSubBlocks() const { return glideSubBlocks_; }
  uint32_t glideFrames() const { return glideSubBlocks_ * kSubBlockFrames; }
  uint32_t fadeFrames() const { return fadeFrames_; }

  // Any thread, real-time safe: each is one relaxed atomic store or load.
  // A new target for a parameter, clamped to its range; NaN and an unknown
  // index are ignored. Before the first frame after create or reset the unit
  // takes it at once, as a host's initial setting; later the glide toward it
  // starts with the next process call, or while a glide runs, at the next
  // sub-block boundary.
  void setParameter(int index, float value);
  // The current target; NaN for an unknown index.
  float parameter(int index) const;
  // The host's bypass: a short crossfade to the dry input, the filter kept
  // running so that switching back does not click either.
  void setBypassed(bool bypassed);
  bool bypassed() const { return bypassed_.load(std::memory_order_relaxed); }

  // Audio thread, real-time safe: no allocation, lock or system call.
  // Filters `frames` frames; in[c] and out[c] may be the same buffer. With
  // steady controls the run goes to the unit whole (stereo in chunks of the
  // host's maximum), so the samples are those of the unit driven block by
  // block; while a control glides the run is cut at sub-block boundaries,
  // which carry on across runs. A null buffer silences the outputs given.
  void process(const float* const* in, float* const* out, uint32_t frames);

  // Audio thread or any thread while nothing processes; real-time safe: the
  // filter back to its state right after create, targets and bypass kept and
  // taken at once with the next frame.
  void reset();

  // Audio thread: whether a control is still gliding, and the value last
  // handed to the unit.
  bool gliding() const;
  float unitValue(int index) const;
  const Stats& stats() const { return stats_; }

private:
  AdapterCore(std::unique_ptr<host::Plugin> plugin, host::Engine& engine, int channels, uint32_t maxFrames);

  void takeTargetsAtOnce();
  bool startSubBlock();
  void handToUnit(int index, float value);
  void run(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  void runWet(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  void readUnit(const float* in, float* out, uint32_t frames);
  void recoverIfBroken(const float* lastFrame);

  std::unique_ptr<host::Plugin> plugin_; // declared first: the unit's memory goes before the library
  std::unique_ptr<host::Unit> unit_;
  EffectInfo info_;
  int channels_;
  int sampleRate_;
  int parameterCount_ = 0;
  uint32_t glideSubBlocks_ = 1;
  uint32_t fadeFrames_ = 1;
  uint32_t chunkFrames_ = kFallbackChunkFrames;

  // Shared with other threads.
  std::atomic<float> targets_[kMaxParameters];
  std::atomic<bool> bypassed_{false};

  // The audio thread's own.
  bool fresh_ = true;
  uint32_t subBlockLeft_ = 0;
  float handed_[kMaxParameters] = {};
  float goal_[kMaxParameters] = {};
  double glideValue_[kMaxParameters] = {};
  double glideStep_[kMaxParameters] = {};
  uint32_t stepsLeft_[kMaxParameters] = {};
  uint32_t fadePosition_ = 0; // 0: all dry, fadeFrames_: all filtered
  std::vector<float> fadeGain_;
  std::vector<float> buffer_; // interleaved chunk, or the filtered copy of a mono run
  std::vector<unsigned char> createdState_;
  Stats stats_;
};

} // namespace zolv::plugin
