// How the zolv-host subcommands report a failure the user can act on.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace zolv::tool {

// main prints what() after "zolv-host: " and exits with 1.
class ToolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The C library's text for an errno value, for messages.
inline std::string errorText(int error) {
  return std::strerror(error);
}

} // namespace zolv::tool
