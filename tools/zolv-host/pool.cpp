#include "pool.h"

#include <string>

namespace zolv::tool {

std::unique_ptr<host::GlobalPool> createGlobalPool(const host::Plugin& plugin, host::Engine& engine,
                                                   size_t regionBytes) {
  std::string error;
  auto pool = host::GlobalPool::create(
      plugin, engine, regionBytes != 0 ? host::GlobalPool::Mode::Region : host::GlobalPool::Mode::Callbacks,
      regionBytes, &error);
  if (!pool) {
    // Without --pool-region the engine's heap pool was asked for: the
    // option is not to blame then.
    throw ToolError(regionBytes != 0 ? "--pool-region " + std::to_string(regionBytes) + ": " + error : error);
  }
  return pool;
}

} // namespace zolv::tool
