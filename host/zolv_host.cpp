/*
 * Loads effect plug-ins and runs their units through the callbacks in each plug-in's descriptor.
 * Both ways of making a Plugin, from a module file or from a linked entry point, hand one out only
 * after its descriptor passes validation. A Unit copies that descriptor, sets up a zeroed instance
 * and points it at the records of an Engine; the plug-in's own create callback runs only when the
 * caller asks for it. Host calls go straight through the copy, while parameter changes a unit
 * requests through its ops table come back through a thunk and an optional hook.
 */
#include "zolv_host.h"
#include "zolv_host_platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace zolv::host {

namespace {
constexpr char kEntryPoint[] = "ZOLVGetDSPDescriptionEx";
constexpr size_t kInstanceAlignment = 16;

const ZOLV::DSPIOps kHostOps = {&Unit::hostSetParameterThunk};
} // namespace

// ---- Descriptor checks ----

namespace {

// N comes from the array type, so the search covers the whole field and never runs past it. Text
// that fills all N bytes fails: a 32-byte field holds at most 31 characters.
template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// The fault of one parameter row, or empty.
std::string rowFault(const ZOLV_DSP_PARAMDESC& row) {
  if (!terminated(row.name)) {
    return "the name is not terminated within its " + std::to_string(sizeof row.name) + " bytes";
  }
  if (!terminated(row.label)) {
    return "the label is not terminated within its " + std::to_string(sizeof row.label) + " bytes";
  }
  const std::pair<const char*, float> values[] = {
      {"minimum", row.min}, {"maximum", row.max}, {"default", row.defaultValue}};
  for (const auto& [what, value] : values) {
    // This must come before the range tests below: comparisons with NaN are false, so a NaN bound
    // or default would pass both of them.
    if (!std::isfinite(value)) {
      return std::string(what) + " " + number(value) + " is not a finite number";
    }
  }
  if (row.min > row.max) {
    return "minimum " + number(row.min) + " is above maximum " + number(row.max);
  }
  if (row.defaultValue < row.min || row.defaultValue > row.max) {
    return "default " + number(row.defaultValue) + " is outside its range " + number(row.min) + " to " +
           number(row.max);
  }
  return {};
}

} // namespace

// Stops at the first fault. The why pointer must not be null; it is written only on refusal and
// keeps its old text on success.
bool validateDescriptor(const ZOLV_DSP_DESCRIPTION_EX& d, std::string* why) {
  auto refuse = [why](std::string fault) {
    *why = std::move(fault);
    return false;
  };
  if (!terminated(d.name)) {
    return refuse("the name is not terminated within its " + std::to_string(sizeof d.name) + " bytes");
  }
  // A unit cannot be made, run or set without these.
  const std::pair<const char*, bool> required[] = {{"create", d.create != nullptr},
                                                   {"read", d.read != nullptr},
                                                   {"set-parameter", d.setParam != nullptr},
                                                   {"get-parameter", d.getParam != nullptr}};
  for (const auto& [what, present] : required) {
    if (!present) {
      return refuse(std::string("no ") + what + " callback");
    }
  }
  if (d.instanceSize < sizeof(ZOLV::DSPI)) {
    return refuse("instance size " + std::to_string(d.instanceSize) + " is smaller than the unit base (" +
                  std::to_string(sizeof(ZOLV::DSPI)) + " bytes)");
  }
  if (d.instanceSize > kMaxInstanceSize) {
    return refuse("instance size " + std::to_string(d.instanceSize) + " is above the limit of " +
                  std::to_string(kMaxInstanceSize) + " bytes");
  }
  if (d.paramCount < 0 || d.paramCount > kMaxParameters) {
    return refuse("parameter count " + std::to_string(d.paramCount) + " is out of range (0 to " +
                  std::to_string(kMaxParameters) + ")");
  }
  // Checked before the loop reads the table; a count of 0 with a null table is accepted.
  if (d.paramCount > 0 && d.paramTable == nullptr) {
    return refuse("parameter count " + std::to_string(d.paramCount) + " but no parameter table");
  }
  for (int i = 0; i < d.paramCount; ++i) {
    std::string fault = rowFault(d.paramTable[i]);
    if (!fault.empty()) {
      return refuse("parameter " + std::to_string(i) + ": " + fault);
    }
  }
  return true;
}

// ---- Plugin ----

std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string* error) {
  // A bare file name means the file here, never a search of the system's
  // library folders; each plug-in keeps its own globals.
  std::string why;
  void* handle = platform::loadModule(path, &why);
  if (handle == nullptr) {
    *error = "cannot load " + path + ": " + why;
    return nullptr;
  }
  auto entry = reinterpret_cast<EntryPoint>(platform::findSymbol(handle, kEntryPoint));
  if (entry == nullptr) {
    *error = path + " is not a ZOLV effect plug-in: it has no " + kEntryPoint;
    platform::unloadModule(handle);
    return nullptr;
  }
  ZOLV_DSP_DESCRIPTION_EX* descriptor = entry();
  // Preset for the null case, where the || skips validation; a refusal by validateDescriptor
  // replaces it.
  why = "the entry point returned no descriptor";
  if (descriptor == nullptr || !validateDescriptor(*descriptor, &why)) {
    *error = path + ": " + why;
    platform::unloadModule(handle);
    return nullptr;
  }
  return std::unique_ptr<Plugin>(new Plugin(handle, entry, descriptor, path));
}

std::unique_ptr<Plugin> Plugin::linked(EntryPoint entry, const std::string& name, std::string* error) {
  ZOLV_DSP_DESCRIPTION_EX* descriptor = entry != nullptr ? entry() : nullptr;
  std::string why = "the entry point returned no descriptor";
  if (descriptor == nullptr || !validateDescriptor(*descriptor, &why)) {
    *error = name + ": " + why;
    return nullptr;
  }
  return std::unique_ptr<Plugin>(new Plugin(nullptr, entry, descriptor, name));
}

// The callbacks a Unit copied from the descriptor point into the module, so units must be finished
// with before their Plugin goes. A linked plug-in has no handle and nothing to unload.
Plugin::~Plugin() {
  if (handle_ != nullptr) {
    platform::unloadModule(handle_);
  }
}

void* Plugin::symbol(const char* name) const {
  return handle_ != nullptr ? platform::findSymbol(handle_, name) : nullptr;
}

// ---- Engine ----

Engine::Engine(int sampleRate, ZOLV_HOST_CALLBACK hostCallback)
    : global_(new GlobalState()), system_(new SystemState()) {
  system_->sampleRate = sampleRate;
  global_->hostCallback = hostCallback;
  // Every memory type reaches the pool's callbacks as it is.
  global_->memTypeMask = 0xFFFFFFFFu;
}

// ---- Unit ----

Unit::Unit(Engine& engine, const Plugin& plugin, uint16_t channelMask) {
  // The descriptor stays in the plug-in's writable memory, so it is copied first and the copy is
  // checked again: the values checked here are the ones used later.
  const ZOLV_DSP_DESCRIPTION_EX descriptor = *plugin.descriptor();
  std::string why;
  if (!validateDescriptor(descriptor, &why)) {
    throw std::invalid_argument(plugin.path() + ": " + why);
  }
  instanceSize_ = descriptor.instanceSize;
  // Rounds up to a multiple of 16: 100 bytes become 112, and 112 stay 112. The size limit checked
  // above keeps the sum from overflowing.
  const size_t bytes = (instanceSize_ + kInstanceAlignment - 1) / kInstanceAlignment * kInstanceAlignment;
  memory_ = platform::allocateAligned(kInstanceAlignment, bytes);
  if (memory_ == nullptr) {
    throw std::bad_alloc();
  }
  std::memset(memory_, 0, bytes);

  ZOLV::DSPI* unit = base();
  unit->ops = &kHostOps;
  // The host's own words of the base lead back to this object.
  Unit* self = this;
  static_assert(sizeof self <= sizeof unit->hostReserved0);
  // All units share one ops table, so the thunk finds its Unit through this pointer. The Unit must
  // therefore stay at the same address while the instance is in use.
  std::memcpy(unit->hostReserved0, &self, sizeof self);
  // The instance keeps plain pointers into the engine, which must outlive it.
  unit->systemState = &engine.system();
  unit->globalState = &engine.global();
  unit->state.channelMask = channelMask;
  unit->description = descriptor;
}

Unit::~Unit() {
  platform::freeAligned(memory_);
}

// The hook, when set, decides alone: its result is returned and the plug-in sees the change only
// if the hook calls forwardSetParameter. Going through the ops table from inside the hook would
// enter the hook again.
ZOLV_RESULT Unit::hostSetParameterThunk(ZOLV::DSPI* unit, int index, float value) {
  Unit* self;
  std::memcpy(&self, unit->hostReserved0, sizeof self);
  if (self->hook_) {
    return self->hook_(index, value, *self);
  }
  return self->forwardSetParameter(index, value);
}

ZOLV_RESULT Unit::forwardSetParameter(int index, float value) {
  return description().setParam(state(), index, value);
}

ZOLV_RESULT Unit::create() {
  return description().create(state());
}

// Bypasses the hook, which sees only changes requested through the ops table.
ZOLV_RESULT Unit::setParameter(int index, float value) {
  return description().setParam(state(), index, value);
}

ZOLV_RESULT Unit::getParameter(int index, float* value, char* text) {
  return description().getParam(state(), index, value, text);
}

ZOLV_RESULT Unit::read(const float* in, float* out, unsigned int frames, int channels) {
  return description().read(state(), const_cast<float*>(in), out, frames, channels, channels);
}

ZOLV_RESULT Unit::memoryUsed(ZOLV::MemoryTracker* tracker) {
  // Validation does not require a memoryUsed callback, so a plug-in that loads may still be
  // refused here.
  if (!reportsMemory()) {
    return RESULT_INVALID_ARGUMENT;
  }
  return description().memoryUsed(state(), tracker);
}

} // namespace zolv::host
