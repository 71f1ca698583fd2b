// The probes that read the same on every platform, on the C++ standard
// library and the platform's own processIdentifier().
#include "os_probe.h"

#include <atomic>
#include <filesystem>

namespace zolv::test {

std::string temporaryPath(const char* stem) {
  static std::atomic<unsigned> serial{0};
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + "_" + std::to_string(processIdentifier()) + "_" + std::to_string(serial++)))
      .string();
}

} // namespace zolv::test
