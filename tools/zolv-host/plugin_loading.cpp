/*
 * Settles which plug-in library and which data folders the tool uses, from the user's words or
 * from the place of the running executable, and opens the library. choosePlugin yields a path,
 * falling back to defaultPluginPath, which tries candidates built from executableDir. openPlugin
 * then loads the path and refuses an incomplete descriptor, so its callers can use descriptor()
 * without a null check. Refusals leave as ToolError, while looksLikeLibrary and executableDir
 * answer a failure with a plain result.
 */
#include "plugin_loading.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

std::unique_ptr<host::Plugin> openPlugin(const std::string& path) {
  std::string error;
  std::unique_ptr<host::Plugin> plugin = host::Plugin::open(path, &error);
  if (!plugin) {
    throw ToolError(error);
  }
  const ZOLV_DSP_DESCRIPTION_EX* d = plugin->descriptor();
  // A null paramTable is accepted when there are no parameters. The null test on d must stay
  // first, since the others read through it.
  if (d == nullptr || d->create == nullptr || d->read == nullptr || d->setParam == nullptr ||
      d->getParam == nullptr || (d->paramCount > 0 && d->paramTable == nullptr)) {
    throw ToolError(path +
                    ": the effect lacks a callback a host needs (create, read, set- or get-parameter)");
  }
  return plugin;
}

std::string executableDir() {
  char path[PATH_MAX];
  // readlink does not terminate what it writes but returns its length, which is why the string
  // below is built from that count.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return ".";
  }
  std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

namespace {

constexpr const char* kPluginName = "libzolv_lowpass.so";

bool readable(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

} // namespace

std::string defaultPluginPath() {
  const std::string beside = executableDir() + "/" + kPluginName;
  const std::string installed = executableDir() + "/" ZOLV_PLUGIN_RELATIVE_DIR "/" + kPluginName;
  for (const std::string& path : {beside, installed}) {
    if (readable(path)) {
      return path;
    }
  }
  throw ToolError("no plug-in named, and none found beside zolv-host (" + beside +
                  ") or where it is installed (" + installed + "); name one with --plugin PATH");
}

std::vector<std::string> dataDirs() {
  return {executableDir(), executableDir() + "/" ZOLV_DATA_RELATIVE_DIR};
}

bool looksLikeLibrary(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name of exactly .so fails the length test and falls through to the content check.
  if ((name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) ||
      name.find(".so.") != std::string::npos) {
    return true;
  }
  struct stat st;
  // Anything but a regular file is turned away before the open, because opening a FIFO for reading
  // would wait for a writer.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char magic[4] = {};
  const ssize_t got = read(fd, magic, sizeof magic);
  close(fd);
  return got == 4 && std::memcmp(magic,
                                 "\x7f"
                                 "ELF",
                                 4) == 0;
}

std::string choosePlugin(const std::string& option, const std::string& positional) {
  if (!option.empty() && !positional.empty()) {
    throw ToolError("a plug-in is named twice (" + positional + " and --plugin " + option + "); name one");
  }
  if (!option.empty()) {
    return option;
  }
  return positional.empty() ? defaultPluginPath() : positional;
}

void addPluginOptions(CLI::App& command, std::string& positional, std::string& option) {
  command.add_option("PLUGIN", positional,
                     "Path of the plug-in shared library (default: the one beside zolv-host, or installed)");
  command.add_option("--plugin", option, "Path of the plug-in shared library");
}

} // namespace zolv::tool
