// Everything the zolv-host subcommands share, by concern: failures as
// messages, plug-in loading, option and number parsing, block-wise filtering
// and the engine's global pool.
#pragma once

#include "blocks.h"
#include "options.h"
#include "plugin_loading.h"
#include "pool.h"
#include "tool_error.h"

#include <numbers>

namespace zolv::tool {

inline constexpr double kPi = std::numbers::pi;

} // namespace zolv::tool
