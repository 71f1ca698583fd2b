// The reference host engine: loads an effect plug-in as the engine does,
// owns the host's global and system records, and creates and drives units in
// memory of its own through the descriptor's callbacks.
#pragma once

#include "zolv_dsp.h"
#include "zolv_memorytracker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zolv::host {

// The size of the text buffer this host hands to get-parameter.
inline constexpr size_t VALUE_TEXT_SIZE = 16;

// A fixed-size text field of a record, up to its terminator or its end: a
// field that fills its bytes has no terminator to stop at.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != '\0') {
    ++length;
  }
  return std::string(field, length);
}

// A loaded plug-in library.
class Plugin {
public:
  // Loads the library at path and looks up its entry point. On failure returns
  // null and says why in *error.
  static std::unique_ptr<Plugin> open(const std::string& path, std::string* error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The descriptor, as the entry point filled it in when the plug-in was
  // opened. Units copy it; nothing rewrites it unless callEntryPoint runs.
  ZOLV_DSP_DESCRIPTION_EX* descriptor() const { return descriptor_; }
  // Calls the entry point again, which clears and refills the descriptor in
  // place: not while another thread reads it, e.g. while creating a unit.
  ZOLV_DSP_DESCRIPTION_EX* callEntryPoint() const { return entry_(); }
  // Looks up any exported symbol of the plug-in; null when there is none.
  void* symbol(const char* name) const;
  const std::string& path() const { return path_; }

private:
  using EntryPoint = ZOLV_DSP_DESCRIPTION_EX* (*)();
  Plugin(void* handle, EntryPoint entry, std::string path)
      : handle_(handle), entry_(entry), descriptor_(entry()), path_(std::move(path)) {}
  void* handle_;
  EntryPoint entry_;
  ZOLV_DSP_DESCRIPTION_EX* descriptor_;
  std::string path_;
};

// The host's records, shared by every unit it creates.
class Engine {
public:
  explicit Engine(int sampleRate = 48000);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  GlobalState& global() { return *global_; }
  SystemState& system() { return *system_; }
  int sampleRate() const { return system_->sampleRate; }
  void setSampleRate(int hz) { system_->sampleRate = hz; }

private:
  std::unique_ptr<GlobalState> global_;
  std::unique_ptr<SystemState> system_;
};

// One unit instance: zero-filled memory of the descriptor's instance size,
// with the unit base filled in as the engine does.
class Unit {
public:
  static constexpr uint16_t ALL_CHANNELS = 0xFFFF;

  Unit(Engine& engine, const Plugin& plugin, uint16_t channelMask = ALL_CHANNELS);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  ZOLV_RESULT create();
  ZOLV_RESULT setParameter(int index, float value);
  // text must hold VALUE_TEXT_SIZE bytes.
  ZOLV_RESULT getParameter(int index, float* value, char* text);
  // Filters `frames` interleaved frames of `channels` samples; in may equal out.
  ZOLV_RESULT read(const float* in, float* out, unsigned int frames, int channels);
  ZOLV_RESULT memoryUsed(ZOLV::MemoryTracker* tracker);

  void setChannelMask(uint16_t mask) { base()->state.channelMask = mask; }
  const ZOLV_DSP_DESCRIPTION_EX& description() { return base()->description; }
  ZOLV::DSPI* base() { return static_cast<ZOLV::DSPI*>(memory_); }
  ZOLV_DSP_STATE* state() { return &base()->state; }
  // The instance as the effect's own record type, for inspection in tests.
  template <class Instance>
  Instance* as() {
    return static_cast<Instance*>(base());
  }
  unsigned int instanceSize() const { return instanceSize_; }

  // Replaces the engine's setParameter operation, which create calls for each
  // default; `forward` hands the value on to the unit as the engine would.
  using SetParameterHook = std::function<ZOLV_RESULT(int index, float value, Unit& unit)>;
  void setHostSetParameter(SetParameterHook hook) { hook_ = std::move(hook); }
  ZOLV_RESULT forwardSetParameter(int index, float value);

  // The engine's setParameter operation, the first entry of its table.
  static ZOLV_RESULT hostSetParameterThunk(ZOLV::DSPI* unit, int index, float value);

private:
  void* memory_;
  unsigned int instanceSize_;
  SetParameterHook hook_;
};

} // namespace zolv::host
