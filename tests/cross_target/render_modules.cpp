// Renders the mono and stereo cross-target fixtures through one of this
// build's plug-in modules, loaded and driven as a host of that format does
// (CLAP, VST3 or LV2), into a folder. A host sets a fixed fixture's
// parameters once, before the first frame; a glide's before every block, at
// its first frame, which the plug-in glides toward.
//
//   zolv-render-modules clap MODULE.clap OUT_DIR
//   zolv-render-modules vst3 VST3_DIR OUT_DIR     (the folder of both bundles)
//   zolv-render-modules lv2 BUNDLE_DIR OUT_DIR
//
// Per fixture NAME, in OUT_DIR:
//   NAME.samples  the output, interleaved 32-bit floats
//   NAME.setting  a fixed fixture only: the cutoff and resonance the plug-in
//                 took (from the value the host sent, by the plug-in's own
//                 conversion) and the tangent of the design's argument for
//                 that cutoff by this build's C library (3 floats)
// and fixtures.txt lists the names in rendering order.
#include "render_fixtures.h"

#include "clap_test_host.h"
#include "lv2_test_host.h"
#include "vst3_test_host.h"
#include "zolv_clap_ids.h"
#include "zolv_dsp_lowpass.h"
#include "zolv_host_platform.h"
#include "zolv_lv2_ports.h"
#include "zolv_parameters.h"

#include <clap/entry.h>
#include <clap/ext/params.h>
#include <clap/plugin-factory.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using zolv::cross::Fixture;
using zolv::cross::Setting;
using zolv::cross::writeFloats;

// Ends the process with status 1. std::exit does not unwind main's stack, so a player or module
// that is still alive is not shut down. Being noreturn lets rowFor and byChannels end on a call to
// it without a return value.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "zolv-render-modules: %s\n", why.c_str());
  std::exit(1);
}

// Searches by effect index rather than by position, so the order of the model's rows does not
// matter; the first match wins. The reference points into the model's own table.
const zolv::plugin::ParameterRow& rowFor(int effectIndex) {
  const zolv::plugin::ParameterModel& model = zolv::plugin::kLowpassModel;
  for (int i = 0; i < model.count; ++i) {
    if (model.rows[i].effectIndex == effectIndex) {
      return model.rows[i];
    }
  }
  fail("the parameter model has no row for effect parameter " + std::to_string(effectIndex));
}
// Bound during static initialisation, so a model without the row ends the program before the
// arguments are looked at. The players take ids, scales, ranges and defaults from these two rows.
const zolv::plugin::ParameterRow& kCutoff = rowFor(ZOLV::LOWPASS_PARAM_CUTOFF);
const zolv::plugin::ParameterRow& kResonance = rowFor(ZOLV::LOWPASS_PARAM_RESONANCE);

// One instance of a format's plug-in for a channel count at a rate: the host
// side of the format, reduced to what rendering needs.
class Player {
public:
  // main deletes players through a Player pointer; the virtual destructor is what makes the
  // format's own shutdown calls run.
  virtual ~Player() = default;
  // Sets both parameters at the first frame of the next block; returns the
  // values the plug-in takes for them.
  virtual Setting set(const Setting& s) = 0;
  // Filters one block of planar channels.
  virtual void process(float* const* in, float* const* out, uint32_t frames) = 0;
};

// ---- CLAP ----

using ClapModule = zolv::test::clap::Module;

// CLAP lets a plug-in use its host pointer until it is destroyed, so the host is a namespace-scope
// object that outlives every ClapPlayer.
const clap_host_t kClapHost = zolv::test::clap::silentHost("zolv fixture renderer", "zolv", "1.0");

// Carries parameter changes as events: set() queues them and the next process() delivers them.
class ClapPlayer final : public Player {
public:
  // Follows CLAP's order of init, activate, start_processing; each || stops at the first step that
  // fails. The module must outlive the player, whose plugin_ runs code from it.
  ClapPlayer(const ClapModule& module, int channels, int rate, uint32_t maxFrames) : channels_(channels) {
    const char* id = channels == 1 ? zolv::clap::kMonoId : zolv::clap::kStereoId;
    plugin_ = module.factory()->create_plugin(module.factory(), &kClapHost, id);
    if (plugin_ == nullptr || !plugin_->init(plugin_)) {
      fail(std::string("cannot create ") + id);
    }
    // Activation fixes the block size at 1 to maxFrames frames, so process() must not be given
    // more than that.
    if (!plugin_->activate(plugin_, rate, 1, maxFrames) || !plugin_->start_processing(plugin_)) {
      fail(std::string("cannot start ") + id + " at " + std::to_string(rate) + " Hz");
    }
  }
  // Undoes the constructor in reverse order. A failed start ends the process, so plugin_ is a
  // started plug-in here.
  ~ClapPlayer() override {
    plugin_->stop_processing(plugin_);
    plugin_->deactivate(plugin_);
    plugin_->destroy(plugin_);
  }

  // Braces evaluate from left to right, so the cutoff event is queued before the resonance event.
  // Clearing first means that a second set() before a block replaces the first.
  Setting set(const Setting& s) override {
    events_.clear();
    return {add(kCutoff, s.cutoff), add(kResonance, s.resonance)};
  }

  void process(float* const* in, float* const* out, uint32_t frames) override {
    const uint32_t channels = static_cast<uint32_t>(channels_);
    if (zolv::test::clap::processPlanar(plugin_, const_cast<float**>(in), channels, const_cast<float**>(out),
                                        channels, frames, events_.input(), &zolv::test::clap::kNoOutput,
                                        steadyTime_) == CLAP_PROCESS_ERROR) {
      fail("the CLAP plug-in's process failed");
    }
    // Without this, the parameters set once for a fixed fixture would be sent again with each of
    // its later blocks.
    events_.clear();
  }

private:
  // A CLAP value is the plain value, or for a logarithmic row the position
  // on its scale; the plug-in takes the value at that position back.
  float add(const zolv::plugin::ParameterRow& row, float value) {
    const bool logarithmic = row.scale == zolv::plugin::Scale::logarithmic;
    const double sent = logarithmic ? zolv::plugin::positionOf(row, value) : double(value);
    // Time 0 puts the change at the first frame of the next block.
    events_.add(0, row.id, sent);
    // The logarithmic case converts back from the very position that was sent, so the rounding of
    // that round trip is part of the value reported.
    return logarithmic ? zolv::plugin::valueAt(row, sent) : zolv::plugin::clampToRange(row, value);
  }

  int channels_;
  const clap_plugin_t* plugin_ = nullptr;
  zolv::test::clap::EventList events_;
  int64_t steadyTime_ = 0;
};

// ---- VST3 ----

using Vst3Module = zolv::test::vst3::Module;

// Uses one object through three interfaces: the component for lifetime and buses, the processor
// for audio, the controller for converting values. Changes wait in changes_ until the next block.
class Vst3Player final : public Player {
public:
  Vst3Player(const Vst3Module& module, int channels, int rate, uint32_t maxFrames) : channels_(channels) {
    v3_class_info info{};
    // Takes the class at index 0, so the caller has to pass the module whose first class fits the
    // channel count.
    if (v3_cpp_obj(module.factory())->get_class_info(module.factory(), 0, &info) != V3_OK ||
        v3_cpp_obj(module.factory())
                ->create_instance(module.factory(), info.class_id, v3_component_iid,
                                  reinterpret_cast<void**>(&component_)) != V3_OK ||
        component_ == nullptr || v3_cpp_obj_initialize(component_, nullptr) != V3_OK) {
      fail("cannot create the VST3 component");
    }
    // Both interfaces are asked of the component itself, so the plug-in must implement its
    // controller in the same object. Each successful query adds a reference that the destructor
    // releases.
    v3_cpp_obj_query_interface(component_, v3_audio_processor_iid, &processor_);
    v3_cpp_obj_query_interface(component_, v3_edit_controller_iid, &controller_);
    if (processor_ == nullptr || controller_ == nullptr) {
      fail("the VST3 component has no processor or controller");
    }
    v3_speaker_arrangement speakers = channels == 1 ? V3_SPEAKER_M : (V3_SPEAKER_L | V3_SPEAKER_R);
    v3_speaker_arrangement outSpeakers = speakers;
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(maxFrames), double(rate)};
    // The order matters: buses and processing setup have to be settled before set_active, and
    // set_processing comes last. The chain stops at the first refusal.
    if (v3_cpp_obj(processor_)->set_bus_arrangements(processor_, &speakers, 1, &outSpeakers, 1) != V3_OK ||
        v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_INPUT, 0, true) != V3_OK ||
        v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_OUTPUT, 0, true) != V3_OK ||
        v3_cpp_obj(processor_)->setup_processing(processor_, &setup) != V3_OK ||
        v3_cpp_obj(component_)->set_active(component_, true) != V3_OK ||
        v3_cpp_obj(processor_)->set_processing(processor_, true) != V3_OK) {
      fail("cannot start the VST3 plug-in at " + std::to_string(rate) + " Hz");
    }
  }
  // Stops processing before deactivating, and drops the two queried interfaces before terminating
  // the component, whose own reference goes last.
  ~Vst3Player() override {
    v3_cpp_obj(processor_)->set_processing(processor_, false);
    v3_cpp_obj(component_)->set_active(component_, false);
    v3_cpp_obj_unref(controller_);
    v3_cpp_obj_unref(processor_);
    v3_cpp_obj_terminate(component_);
    v3_cpp_obj_unref(component_);
  }

  // The host's normalised values, as the controller turns plain ones into
  // them; the plain values the controller says they stand for.
  Setting set(const Setting& s) override {
    changes_.queues.clear();
    return {add(kCutoff.id, s.cutoff), add(kResonance.id, s.resonance)};
  }

  void process(float* const* in, float* const* out, uint32_t frames) override {
    // An empty list for the changes the plug-in may report back, which are not used.
    zolv::test::vst3::Changes none{&zolv::test::vst3::kChangesTable, {}};
    // The casts work because a Changes object begins with the pointer to its function table, which
    // is the layout a VST3 interface pointer expects.
    if (zolv::test::vst3::processPlanar(processor_, in, out, channels_, frames,
                                        reinterpret_cast<v3_param_changes**>(&changes_),
                                        reinterpret_cast<v3_param_changes**>(&none)) != V3_OK) {
      fail("the VST3 plug-in's process failed");
    }
    // Leaves the next block without changes unless set() is called again.
    changes_.queues.clear();
  }

private:
  // Returns the value after the trip through the normalised scale, which can differ from the
  // requested one by rounding; main computes the tangent from this returned value.
  float add(v3_param_id id, float plain) {
    const double normalised = v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, id, plain);
    // One queue per parameter, holding a single point at sample offset 0, the block's first frame.
    changes_.queues.push_back(zolv::test::vst3::Queue{&zolv::test::vst3::kQueueTable, id, {{0, normalised}}});
    return static_cast<float>(v3_cpp_obj(controller_)->normalised_parameter_to_plain(controller_, id, normalised));
  }

  int channels_;
  v3_component** component_ = nullptr;
  v3_audio_processor** processor_ = nullptr;
  v3_edit_controller** controller_ = nullptr;
  zolv::test::vst3::Changes changes_{&zolv::test::vst3::kChangesTable, {}};
};

// ---- LV2 ----

using zolv::test::lv2::UridMap;

// Owns the loaded adapter. Descriptors it hands out point into that module, so it must outlive the
// players; copying is disabled because the handle may be unloaded only once.
class Lv2Library {
public:
  // The added slash is needed twice: to join the adapter's file name, and because LV2 requires the
  // bundle path given to instantiate to end in a separator.
  explicit Lv2Library(const std::string& bundle) : bundle_(bundle + "/") {
    const std::string path = bundle_ + zolv::lv2::kAdapterFile;
    std::string error;
    handle_ = zolv::host::platform::loadModule(path, &error);
    if (handle_ == nullptr) {
      fail(error);
    }
    entry_ = reinterpret_cast<LV2_Descriptor_Function>(zolv::host::platform::findSymbol(handle_, "lv2_descriptor"));
    if (entry_ == nullptr) {
      fail("no lv2_descriptor in " + path);
    }
  }
  ~Lv2Library() { zolv::host::platform::unloadModule(handle_); }
  Lv2Library(const Lv2Library&) = delete;
  Lv2Library& operator=(const Lv2Library&) = delete;

  // Asks for descriptors by rising index until the URI matches. A null descriptor marks the end of
  // an LV2 library's list, and fail() does not return, so the loop needs no other exit.
  const LV2_Descriptor* byChannels(int channels) const {
    const char* uri = channels == 1 ? zolv::lv2::kMonoUri : zolv::lv2::kStereoUri;
    for (uint32_t i = 0;; ++i) {
      const LV2_Descriptor* d = entry_(i);
      if (d == nullptr) {
        fail(std::string("no plug-in ") + uri + " in the bundle");
      }
      if (std::strcmp(d->URI, uri) == 0) {
        return d;
      }
    }
  }
  const std::string& bundle() const { return bundle_; }

private:
  std::string bundle_;
  void* handle_ = nullptr;
  LV2_Descriptor_Function entry_ = nullptr;
};

// Exchanges everything through connected memory: control ports stay bound to controls_, while
// audio ports are bound anew for each block.
class Lv2Player final : public Player {
public:
  Lv2Player(const Lv2Library& library, int channels, int rate, uint32_t maxFrames)
      : channels_(channels), maxFrames_(static_cast<int32_t>(maxFrames)) {
    descriptor_ = library.byChannels(channels);
    // Tells the plug-in the largest block it will be given. The option holds a pointer to
    // maxFrames_, not the number, so the value lives in a member of the matching 32-bit type.
    options_[0] = {LV2_OPTIONS_INSTANCE,         0, urids_.map(LV2_BUF_SIZE__maxBlockLength), sizeof maxFrames_,
                   urids_.map(LV2_ATOM__Int), &maxFrames_};
    // The zeroed entry ends the option list.
    options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    const LV2_Feature map{LV2_URID__map, urids_.feature()};
    const LV2_Feature options{LV2_OPTIONS__options, options_};
    const LV2_Feature* features[] = {&map, &options, nullptr};
    handle_ = descriptor_->instantiate(descriptor_, rate, library.bundle().c_str(), features);
    if (handle_ == nullptr) {
      fail(std::string("cannot instantiate ") + descriptor_->URI + " at " + std::to_string(rate) + " Hz");
    }
    // The defaults go in before the ports are connected, so the plug-in does not meet zeros if it
    // reads them before the first set().
    controls_[zolv::lv2::kPortCutoff] = kCutoff.defaultValue;
    controls_[zolv::lv2::kPortResonance] = kResonance.defaultValue;
    // Connected once, by address: later writes to controls_ reach the plug-in without another
    // call, and the player must therefore stay where it was built.
    for (uint32_t port = 0; port < zolv::lv2::kControlPortCount; ++port) {
      descriptor_->connect_port(handle_, port, &controls_[port]);
    }
    // LV2 makes activate and deactivate optional, hence the null checks here and in the
    // destructor.
    if (descriptor_->activate != nullptr) {
      descriptor_->activate(handle_);
    }
  }
  ~Lv2Player() override {
    if (descriptor_->deactivate != nullptr) {
      descriptor_->deactivate(handle_);
    }
    descriptor_->cleanup(handle_);
  }

  // Control ports carry plain values.
  Setting set(const Setting& s) override {
    controls_[zolv::lv2::kPortCutoff] = s.cutoff;
    controls_[zolv::lv2::kPortResonance] = s.resonance;
    // The ports receive the values as asked; the returned ones are clamped to the model's ranges.
    return {zolv::plugin::clampToRange(kCutoff, s.cutoff), zolv::plugin::clampToRange(kResonance, s.resonance)};
  }

  void process(float* const* in, float* const* out, uint32_t frames) override {
    // main advances its pointers with each block, so the audio ports have to be reconnected before
    // each run.
    for (int c = 0; c < channels_; ++c) {
      descriptor_->connect_port(handle_, zolv::lv2::audioInputPort(channels_, c), in[c]);
      descriptor_->connect_port(handle_, zolv::lv2::audioOutputPort(channels_, c), out[c]);
    }
    descriptor_->run(handle_, frames);
  }

private:
  int channels_;
  int32_t maxFrames_;
  const LV2_Descriptor* descriptor_ = nullptr;
  LV2_Handle handle_ = nullptr;
  UridMap urids_;
  LV2_Options_Option options_[2] = {};
  float controls_[zolv::lv2::kControlPortCount] = {};
};

} // namespace

// Returns 2 for a wrong call and 1 when loading, rendering or writing fails.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zolv-render-modules clap|vst3|lv2 MODULE OUT_DIR\n");
    return 2;
  }
  const std::string format = argv[1];
  const std::string module = argv[2];
  const std::string outDir = argv[3];
  if (format != "clap" && format != "vst3" && format != "lv2") {
    std::fprintf(stderr, "zolv-render-modules: unknown format %s (clap, vst3 or lv2)\n", format.c_str());
    return 2;
  }
  // A folder that already exists is not an error, so a second run writes over the files of the
  // first.
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (ec) {
    fail("cannot make " + outDir + ": " + ec.message());
  }

  // Declared outside the fixture loop so that the modules outlive the players made from them. Just
  // one format's holders are filled, and the loop picks the player type by which one is set.
  std::unique_ptr<ClapModule> clap;
  std::unique_ptr<Vst3Module> vst3[2];
  std::unique_ptr<Lv2Library> lv2;
  if (format == "clap") {
    clap = std::make_unique<ClapModule>(module);
    if (clap->factory() == nullptr) {
      fail(clap->error());
    }
  } else if (format == "vst3") {
    // The folder of both bundles: the mono one, then the stereo one.
    const char* bundles[2] = {"zolv-lowpass-mono", "zolv-lowpass"};
    // Index 0 holds the mono module and index 1 the stereo one; the loop below relies on this when
    // it indexes by channel count minus one.
    for (int i = 0; i < 2; ++i) {
      vst3[i] = std::make_unique<Vst3Module>(zolv::test::vst3::modulePath(module, bundles[i]));
      if (!vst3[i]->ok()) {
        fail(vst3[i]->error());
      }
    }
  } else {
    lv2 = std::make_unique<Lv2Library>(module);
  }

  // Binary, so that the names end in a bare newline on every platform.
  std::ofstream list(outDir + "/fixtures.txt", std::ios::binary | std::ios::trunc);
  // Runs 42 fixtures: 3 rates, 2 channel counts, and 6 fixed settings plus a glide for each pair.
  for (const Fixture& f : zolv::cross::moduleFixtures()) {
    // The frame counts are whole multiples of the blocks, 4096 / 256 = 16 and 8192 / 64 = 128, so
    // the last block is full and process() never runs past the buffers.
    const unsigned int block = zolv::cross::blockOf(f);
    const unsigned int frames = zolv::cross::framesOf(f);
    // A fresh player per fixture keeps filter state from carrying over, so a result does not
    // depend on the rendering order.
    std::unique_ptr<Player> player;
    if (clap) {
      player = std::make_unique<ClapPlayer>(*clap, f.channels, f.rate, block);
    } else if (lv2) {
      player = std::make_unique<Lv2Player>(*lv2, f.channels, f.rate, block);
    } else {
      player = std::make_unique<Vst3Player>(*vst3[f.channels - 1], f.channels, f.rate, block);
    }
    const std::vector<float> in = zolv::cross::input(f);
    const size_t channels = static_cast<size_t>(f.channels);
    std::vector<std::vector<float>> planarIn(channels, std::vector<float>(frames));
    std::vector<std::vector<float>> planarOut(channels, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        // For example, frame 3 of channel 1 in stereo comes from interleaved sample 3 * 2 + 1 = 7.
        planarIn[c][i] = in[i * channels + c];
      }
    }
    Setting taken{};
    for (unsigned int start = 0, b = 0; start < frames; start += block, ++b) {
      // A glide is set before blocks 0 to 127, going from 60 Hz and resonance 1 to 16000 Hz and 9;
      // a fixed fixture is set before block 0 only.
      if (f.glide || b == 0) {
        taken = player->set(zolv::cross::settingAt(f, b));
      }
      // Two pointers are enough because moduleFixtures() keeps fixtures of at most two channels.
      float* inPtr[2];
      float* outPtr[2];
      for (size_t c = 0; c < channels; ++c) {
        inPtr[c] = planarIn[c].data() + start;
        outPtr[c] = planarOut[c].data() + start;
      }
      player->process(inPtr, outPtr, block);
    }
    std::vector<float> out(in.size());
    for (size_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        out[i * channels + c] = planarOut[c][i];
      }
    }
    if (!writeFloats(outDir + "/" + f.name + ".samples", out)) {
      fail("cannot write " + f.name + " into " + outDir);
    }
    if (!f.glide) {
      // Uses the cutoff the plug-in took, not the one requested. A cutoff of 12000 Hz at 48000 Hz
      // is below the 23990 Hz limit, so the argument is pi / 4 and the tangent about 1.
      const std::vector<float> setting = {taken.cutoff, taken.resonance,
                                          tanf(zolv::cross::tangentArgument(taken.cutoff, f.rate))};
      if (!writeFloats(outDir + "/" + f.name + ".setting", setting)) {
        fail("cannot write " + f.name + " into " + outDir);
      }
    }
    // Added after the fixture's files are written, so a run that stops early lists no fixture
    // whose files failed.
    list << f.name << "\n";
  }
  // Closing flushes the list, so a late write error, like a failed open, shows in the stream's
  // state and in the exit status.
  list.close();
  return list ? 0 : 1;
}
