// The reference host engine: loads an effect plug-in as the engine does,
// owns the host's global and system records, and creates and drives units in
// memory of its own through the descriptor's callbacks.
#pragma once

#include "zolv_dsp.h"
#include "zolv_host_events.h"
#include "zolv_memorytracker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zolv::host {

// The size of the text buffer this host hands to get-parameter.
inline constexpr size_t kValueTextSize = 16;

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

// ---- Descriptor checks ----

// The largest instance a unit may ask for. A unit keeps all its state inline
// and owns nothing else, so a real one is small (this effect's is 660 bytes on
// i386); 16 MiB would still hold more than a minute of mono delay line at
// 48 kHz. A figure above it is a stray word rather than an effect, and a few
// units of it would exhaust a 32-bit host's address space.
inline constexpr unsigned int kMaxInstanceSize = 16u << 20;
// The most parameters a descriptor may list: far above any effect's controls,
// small enough that checking every row costs nothing when a plug-in opens.
inline constexpr int kMaxParameters = 4096;

// Checks every descriptor field this host relies on before it calls or reads
// through it: the name and every row's name and label end within their
// fields; create, read, set- and get-parameter are present (memory-used is
// optional: Unit::memoryUsed checks it at each call); the instance size holds
// the unit base and is at most kMaxInstanceSize; the parameter count is 0
// to kMaxParameters with a table when it is not 0; every row's minimum, maximum
// and default are finite, with minimum <= default <= maximum. Returns false
// with the first fault found, naming its field, in *why.
bool validateDescriptor(const ZOLV_DSP_DESCRIPTION_EX& descriptor, std::string* why);

// A loaded plug-in library.
class Plugin {
public:
  // Loads the library at path, looks up its entry point, calls it and checks
  // the descriptor it returns. On failure returns null and says why in
  // *error: for a bad descriptor "PATH: " and the fault.
  static std::unique_ptr<Plugin> open(const std::string& path, std::string* error);
  using EntryPoint = ZOLV_DSP_DESCRIPTION_EX* (*)();
  // An effect linked into the program itself, where there are no shared
  // libraries to load (WebAssembly): the same descriptor check as open, with
  // name standing for the path in messages; symbol finds nothing.
  static std::unique_ptr<Plugin> linked(EntryPoint entry, const std::string& name, std::string* error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The descriptor, as the entry point filled it in when the plug-in was
  // opened, checked. Units copy it; nothing rewrites it unless
  // callEntryPoint runs, whose result nothing checks.
  ZOLV_DSP_DESCRIPTION_EX* descriptor() const { return descriptor_; }
  // Calls the entry point again, which clears and refills the descriptor in
  // place: not while another thread reads it, e.g. while creating a unit.
  ZOLV_DSP_DESCRIPTION_EX* callEntryPoint() const { return entry_(); }
  // Looks up any exported symbol of the plug-in; null when there is none.
  void* symbol(const char* name) const;
  const std::string& path() const { return path_; }

private:
  Plugin(void* handle, EntryPoint entry, ZOLV_DSP_DESCRIPTION_EX* descriptor, std::string path)
      : handle_(handle), entry_(entry), descriptor_(descriptor), path_(std::move(path)) {}
  void* handle_;
  EntryPoint entry_;
  ZOLV_DSP_DESCRIPTION_EX* descriptor_;
  std::string path_;
};

// The host's records, shared by every unit it creates.
class Engine {
public:
  // The library may report through hostCallback from any thread, the audio
  // thread included: the default is the bounded, real-time safe receiver.
  explicit Engine(int sampleRate = 48000, ZOLV_HOST_CALLBACK hostCallback = &RealtimeHostEvents::callback);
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
  static constexpr uint16_t kAllChannels = 0xFFFF;

  // Copies the plug-in's descriptor into the base and checks the copy again,
  // since a plug-in may rewrite its record after it was opened: throws
  // std::invalid_argument with the fault when the copy is bad.
  Unit(Engine& engine, const Plugin& plugin, uint16_t channelMask = kAllChannels);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  ZOLV_RESULT create();
  ZOLV_RESULT setParameter(int index, float value);
  // text must hold kValueTextSize bytes.
  ZOLV_RESULT getParameter(int index, float* value, char* text);
  // Filters `frames` interleaved frames of `channels` samples; in may equal out.
  ZOLV_RESULT read(const float* in, float* out, unsigned int frames, int channels);
  // RESULT_INVALID_ARGUMENT, tracker untouched, when the effect has no
  // memory-used callback (see reportsMemory).
  ZOLV_RESULT memoryUsed(ZOLV::MemoryTracker* tracker);
  // Whether the effect offers the optional memory-used callback.
  bool reportsMemory() { return description().memoryUsed != nullptr; }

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
