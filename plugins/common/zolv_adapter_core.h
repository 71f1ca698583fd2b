// The one adapter core every plug-in format shares. It loads the effect
// library through the reference host engine (one EffectModule per loaded
// library), creates one unit for the format's channel layout, and schedules
// every change: a face hands it the host's buffers and one sorted list of
// parameter events, and the core alone decides where the runs are cut, how a
// control glides, how the bypass fades and when the output falls silent.
// Each format (LV2, CLAP, VST3) is a thin face over it, so every format gives
// the same samples.
#pragma once

#include "zolv_glide_design.h"
#include "zolv_parameters.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// unit's design keeps it: a lower rate has no low-pass to design. Above
// 768 kHz no host runs, and the fade's table would only grow.
inline constexpr double kMinSampleRate = 2 * (10.0 + 10.0);
inline constexpr double kMaxSampleRate = 768000.0;
// Without a maximum block length from the host, runs are cut into chunks of
// this many frames; a larger maximum is capped, so that a host's outlandish
// figure cannot make create fail.
inline constexpr uint32_t kFallbackChunkFrames = 4096;
inline constexpr uint32_t kMaxChunkFrames = 65536;
inline constexpr int kMaxChannels = 2;
// Silence: once the input has been exact zeros and the output below
// -200 dBFS for this long, the core puts out exact zeros and stops running
// the unit. At the lowest cutoff, 10 Hz, a ringing filter whose output stays
// under -200 dBFS for 10 ms has an envelope below -190 dBFS.
inline constexpr double kSilenceSeconds = 0.010;
inline constexpr float kSilenceLevel = 1e-10f;
// The effect library each format ships beside its own module.
inline constexpr char kEffectFile[] = ZOLV_EFFECT_FILE;

// ---- The effect's description ----

// One parameter as every format shows it: a row of the model.
using ParameterInfo = ParameterRow;

// What a format's descriptor needs, without creating a unit.
struct EffectInfo {
  std::string name;     // the descriptor's name
  uint32_t version = 0; // the descriptor's version word
  const ParameterModel* model = &kLowpassModel;
  // The model's rows that drive the effect, in the model's order; the bypass
  // apart.
  std::vector<ParameterRow> parameters;
  const ParameterRow* bypass = nullptr;
};

// The version word's three numbers, "1.1.0" for 0x00010100.
std::string versionText(uint32_t version);

// The effect library in the same folder as the module holding `address`
// (a function of the adapter): formats ship the effect beside their module.
// Empty when the module cannot be found.
std::string effectPathBeside(const void* address);

// ---- The loaded effect ----

// One loaded effect library and the engines of its units, one per sample
// rate, shared by every core made from it: acquired by the first, released
// with the last. Nothing of it takes a lock shared with other modules, and
// its destructor takes none.
class EffectModule {
public:
  // The module of the library at path, loaded and checked against the model
  // if no core holds it yet. Not real-time. Null, saying why in *error, when
  // it cannot be loaded, is no effect a host can drive, or does not fit the
  // model.
  static std::shared_ptr<EffectModule> acquire(const std::string& path, const ParameterModel& model,
                                               std::string* error);
  ~EffectModule();
  EffectModule(const EffectModule&) = delete;
  EffectModule& operator=(const EffectModule&) = delete;

  const EffectInfo& info() const { return info_; }
  const std::string& path() const { return path_; }

  // A created unit at sampleRate; null with the reason in *error. Creates
  // take turns: the entry point rewrites the effect's descriptor in place
  // and create stores its engine's global record library-wide. Not
  // real-time.
  std::unique_ptr<host::Unit> createUnit(int sampleRate, std::string* error);

private:
  EffectModule() = default;

  std::string path_;
  EffectInfo info_;
  std::mutex createLock_;
  std::unique_ptr<host::Plugin> plugin_;
  std::vector<std::unique_ptr<host::Engine>> engines_; // one per rate, for the module's life
};

// Loads the effect at effectPath and reads its descriptor; false, saying why
// in *error, when it cannot be loaded, is not one a host can drive, or does
// not fit the model. Not real-time.
bool describeEffect(const std::string& effectPath, EffectInfo* info, std::string* error,
                    const ParameterModel& model = kLowpassModel);

// ---- The core ----

// One change from the host: at `frame` of the run, the parameter `id` of the
// model takes `value`, in the parameter's own unit (the bypass: on from 0.5).
struct ParameterEvent {
  uint32_t frame;
  uint32_t id;
  float value;
};

// What a run gave, for a face to tell its host.
enum class RunResult {
  sound,   // the outputs carry the filter's signal
  silent,  // input and output are silent: every output sample is exactly 0
  refused, // the buffers could not be used: outputs given are silenced
};

class AdapterCore {
public:
  // What the core has done, for tests and benchmarks.
  struct Stats {
    uint64_t unitReads = 0;     // read calls made on the unit
    uint64_t parameterSets = 0; // set-parameter calls after create
    uint64_t recoveries = 0;    // times the filter was restarted after a non-finite output
    uint64_t silentFrames = 0;  // frames put out as exact zeros without the unit
  };

  // Creates one unit at sampleRate for `channels` (1 or 2) channels; every
  // buffer is sized here for blocks of up to maxFrames (0: the host gives no
  // bound, blocks are cut into chunks internally). The core reads its values
  // from `store` (which must outlive it; null: a store of its own with the
  // defaults). Not real-time. Returns null, saying why in *error, for a rate
  // the unit cannot design for or an effect it cannot drive.
  static std::unique_ptr<AdapterCore> create(const std::string& effectPath, double sampleRate, int channels,
                                             uint32_t maxFrames, std::string* error,
                                             ParameterStore* store = nullptr,
                                             const ParameterModel& model = kLowpassModel);
  ~AdapterCore();
  AdapterCore(const AdapterCore&) = delete;
  AdapterCore& operator=(const AdapterCore&) = delete;

  const EffectInfo& info() const { return module_->info(); }
  const ParameterModel& model() const { return store_->model(); }
  ParameterStore& store() { return *store_; }
  int channels() const { return channels_; }
  int sampleRate() const { return sampleRate_; }
  // How long a glide lasts: glideSubBlocks() sub-blocks of kSubBlockFrames.
  uint32_t glideSubBlocks() const { return glideSubBlocks_; }
  uint32_t glideFrames() const { return glideSubBlocks_ * kSubBlockFrames; }
  uint32_t fadeFrames() const { return fadeFrames_; }
  uint32_t silenceFrames() const { return silenceFrames_; }

  // Any thread, real-time safe: writes the store. A new target for the
  // parameter at `index` of the effect's rows (EffectInfo::parameters),
  // clamped; NaN and an unknown index are ignored. Before the first frame
  // after create or reset the unit takes it at once, as a host's initial
  // setting; later the glide toward it starts with the next run, or while a
  // glide runs, at the next sub-block boundary.
  void setParameter(int index, float value);
  // The current target; NaN for an unknown index.
  float parameter(int index) const;
  // The host's bypass: a short crossfade to the dry input, the filter kept
  // running so that switching back does not click either.
  void setBypassed(bool bypassed);
  // Inline: the faces ask at every run.
  bool bypassed() const { return bypassRow_ >= 0 && store_->get(bypassRow_) >= 0.5f; }

  // Audio thread, real-time safe: no allocation, lock or system call.
  // Filters `frames` frames; in[c] and out[c] may be the same buffer.
  // `events` are sorted by frame; one whose frame is behind the last counts
  // at the frame reached, one beyond the run after its last frame. An event
  // takes effect at its frame while no control glides, during a glide at the
  // next sub-block boundary; an unknown id or a NaN is ignored, a value out
  // of range clamped. With steady controls the run goes to the unit whole
  // (stereo in chunks of the host's maximum), so the samples are those of
  // the unit driven block by block. A null buffer silences the outputs given.
  RunResult process(const float* const* in, float* const* out, uint32_t frames,
                    const ParameterEvent* events = nullptr, uint32_t eventCount = 0);

  // Audio thread or any thread while nothing processes; real-time safe: the
  // filter back to its state right after create, targets and bypass kept and
  // taken at once with the next frame.
  void reset();

  // Audio thread: whether a control is still gliding, the value last handed
  // to the unit (by effect row), and whether the output has gone silent.
  bool gliding() const;
  float unitValue(int index) const;
  bool asleep() const { return asleep_; }
  const Stats& stats() const { return stats_; }
  // The unit's instance memory, for tests to look at the filter it holds.
  const void* unitMemory() const;

private:
  AdapterCore(std::shared_ptr<EffectModule> module, std::unique_ptr<host::Unit> unit, ParameterStore* store,
              int channels, int sampleRate, uint32_t maxFrames);

  void applyEvent(const ParameterEvent& event);
  void takeTargetsAtOnce();
  bool startSubBlock();
  void startGlide(int row, float target);
  void handToUnit(int row, float value);
  void restartUnit();
  uint32_t runSteady(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  uint32_t runAsleep(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  void run(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  void runWet(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  void readUnit(const float* in, float* out, uint32_t frames);
  void runFading(const float* const* in, float* const* out, uint32_t offset, uint32_t frames);
  void recover();
  void watchSilence(const float* const* out, uint32_t offset, uint32_t frames, uint32_t silentInput);

  std::shared_ptr<EffectModule> module_; // declared first: the unit's memory goes before the library
  std::unique_ptr<host::Unit> unit_;
  // The unit's instance, whose descriptor copy names the read callback: a
  // sub-block of a glide is only a dozen frames, so its read goes straight
  // there.
  ZOLV::DSPI* unitBase_ = nullptr;
  std::unique_ptr<ParameterStore> ownStore_;
  ParameterStore* store_;
  int channels_;
  int sampleRate_;
  int rowCount_ = 0;     // the model's rows
  int bypassRow_ = -1;   // the model's bypass row
  int effectRows_[kMaxParameters] = {}; // the effect's row each model row drives, -1 for none
  Glide glideOf_[kMaxParameters] = {};   // each row's kind of glide
  bool designedRow_[kMaxParameters] = {}; // the row's intermediate steps come from glide_
  uint32_t glideSubBlocks_ = 1;
  uint32_t fadeFrames_ = 1;
  uint32_t chunkFrames_ = kFallbackChunkFrames;
  uint32_t silenceFrames_ = 1;

  // The audio thread's own.
  bool fresh_ = true;
  bool asleep_ = false;
  uint32_t quietFrames_ = 0; // frames of silent input and output so far
  uint32_t subBlockLeft_ = 0;
  float handed_[kMaxParameters] = {};
  float goal_[kMaxParameters] = {};
  double glideValue_[kMaxParameters] = {};
  double glideStep_[kMaxParameters] = {};
  uint32_t stepsLeft_[kMaxParameters] = {};
  bool wet_ = true;
  uint32_t fadePosition_ = 0; // 0: all dry, fadeFrames_: all filtered
  std::vector<float> fadeGain_;
  std::vector<float> buffer_; // interleaved chunk, or the filtered copy of a mono run
  // The unit's memory right after create. The unit owns nothing outside its
  // instance (the effect allocates nothing), so these bytes are the whole
  // of a fresh filter and bring one back without the heap or a lock.
  std::vector<unsigned char> createdState_;
  // The glide's intermediate filters, designed in the unit's memory when the
  // effect is this low-pass (its record, its two parameters); other effects
  // get every step through set-parameter.
  GlideDesign glide_;
  bool designsGlides_ = false;
  int cutoffRow_ = -1;
  int resonanceRow_ = -1;
  Stats stats_;
};

} // namespace zolv::plugin
