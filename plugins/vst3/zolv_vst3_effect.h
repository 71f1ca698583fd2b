// The VST3 effect object of one module: a single component that is the
// host's IComponent, IAudioProcessor and IEditController at once, over the
// adapter core.
#pragma once

#include "zolv_adapter_core.h"

#include <travesty/base.h>

#include <string>

namespace zolv::vst3 {

// What the factory read from the effect library beside the module.
struct ModuleInfo {
  std::string effectPath;
  plugin::EffectInfo effect;
};

// Main thread: a new effect object, holding one reference, as the interface
// iid in *instance; V3_NO_INTERFACE (and null) for an interface it does not
// have, V3_NOMEM when it cannot be made.
v3_result createEffect(const ModuleInfo& module, const v3_tuid iid, void** instance);

} // namespace zolv::vst3
