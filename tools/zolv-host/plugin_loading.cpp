#include "plugin_loading.h"

#include <climits>
#include <unistd.h>

namespace zolv::tool {

std::unique_ptr<host::Plugin> openPlugin(const std::string& path) {
  std::string error;
  std::unique_ptr<host::Plugin> plugin = host::Plugin::open(path, &error);
  if (!plugin) {
    throw ToolError(error);
  }
  const ZOLV_DSP_DESCRIPTION_EX* d = plugin->descriptor();
  if (d == nullptr || d->create == nullptr || d->read == nullptr || d->setParam == nullptr ||
      d->getParam == nullptr || (d->paramCount > 0 && d->paramTable == nullptr)) {
    throw ToolError(path +
                    ": the effect lacks a callback a host needs (create, read, set- or get-parameter)");
  }
  return plugin;
}

std::string executableDir() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return ".";
  }
  std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string defaultPluginPath() {
  return executableDir() + "/libzolv_lowpass.so";
}

} // namespace zolv::tool
