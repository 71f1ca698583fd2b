#include "zolv_host.h"

#include "zolv_host_pool.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>

namespace zolv::host {

namespace {
constexpr char ENTRY_POINT[] = "ZOLVGetDSPDescriptionEx";
constexpr size_t INSTANCE_ALIGNMENT = 16;

const ZOLV::DSPIOps HOST_OPS = {&Unit::hostSetParameterThunk};
} // namespace

// ---- Plugin ----

std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string* error) {
  // A bare file name means the file here, never a search of the system's
  // library folders. RTLD_LOCAL: each plug-in keeps its own globals.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, ENTRY_POINT));
  if (entry == nullptr) {
    *error = path + " is not a ZOLV effect plug-in: it has no " + ENTRY_POINT;
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<Plugin>(new Plugin(handle, entry, path));
}

Plugin::~Plugin() {
  dlclose(handle_);
}

void* Plugin::symbol(const char* name) const {
  return dlsym(handle_, name);
}

// ---- Engine ----

Engine::Engine(int sampleRate) : global_(new GlobalState()), system_(new SystemState()) {
  system_->sampleRate = sampleRate;
  global_->hostCallback = &HostEventLog::callback;
  // Every memory type reaches the pool's callbacks as it is.
  global_->memTypeMask = 0xFFFFFFFFu;
}

// ---- Unit ----

Unit::Unit(Engine& engine, const Plugin& plugin, uint16_t channelMask) {
  const ZOLV_DSP_DESCRIPTION_EX* descriptor = plugin.descriptor();
  instanceSize_ = descriptor->instanceSize;
  const size_t bytes = (instanceSize_ + INSTANCE_ALIGNMENT - 1) / INSTANCE_ALIGNMENT * INSTANCE_ALIGNMENT;
  memory_ = std::aligned_alloc(INSTANCE_ALIGNMENT, bytes);
  if (memory_ == nullptr) {
    throw std::bad_alloc();
  }
  std::memset(memory_, 0, bytes);

  ZOLV::DSPI* unit = base();
  unit->ops = &HOST_OPS;
  // The host's own words of the base lead back to this object.
  Unit* self = this;
  static_assert(sizeof self <= sizeof unit->hostReserved0);
  std::memcpy(unit->hostReserved0, &self, sizeof self);
  unit->systemState = &engine.system();
  unit->globalState = &engine.global();
  unit->state.channelMask = channelMask;
  unit->description = *descriptor;
}

Unit::~Unit() {
  std::free(memory_);
}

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
  return description().memoryUsed(state(), tracker);
}

} // namespace zolv::host
