// The engine's global pool as the subcommands set it up.
#pragma once

#include "tool_error.h"
#include "zolv_host.h"
#include "zolv_host_pool.h"

#include <cstddef>
#include <memory>

namespace zolv::tool {

// The engine's global pool: the default callbacks on the process heap, or a
// region of regionBytes when that is not 0. Throws ToolError when it cannot
// be made.
std::unique_ptr<host::GlobalPool> createGlobalPool(const host::Plugin& plugin, host::Engine& engine,
                                                   size_t regionBytes);

} // namespace zolv::tool
