// Loading a plug-in as the engine does, and finding the tool's own files.
#pragma once

#include "tool_error.h"
#include "zolv_host.h"

#include <memory>
#include <string>

namespace zolv::tool {

using host::fieldText;

// Loads a plug-in and checks that it offers create, read, set-parameter and
// get-parameter; throws ToolError otherwise.
std::unique_ptr<host::Plugin> openPlugin(const std::string& path);

// The libzolv_lowpass.so beside the running executable.
std::string defaultPluginPath();
// The folder of the running executable.
std::string executableDir();

} // namespace zolv::tool
