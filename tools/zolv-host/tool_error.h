// How the zolv-host subcommands report a failure the user can act on.
#pragma once

#include <stdexcept>

namespace zolv::tool {

// main prints what() after "zolv-host: " and exits with 1.
class ToolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace zolv::tool
