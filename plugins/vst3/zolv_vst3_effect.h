// The VST3 effect object of one module: a single component that is the
// host's IComponent, IAudioProcessor and IEditController at once, over the
// adapter core.
#pragma once

#include "zolv_adapter_core.h"

#include <travesty/base.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zolv::vst3 {

// Text into the ABI's fixed fields, cut to fit and always terminated. VST3
// strings are UTF-16 or 8-bit; ours are ASCII (anything else shows as '?').
inline void copyText(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from);
}
inline void copyText(int16_t* to, size_t size, const char* from) {
  size_t i = 0;
  for (; i + 1 < size && from[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(from[i]);
    to[i] = static_cast<int16_t>(c < 0x80 ? c : '?');
  }
  to[i] = 0;
}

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
