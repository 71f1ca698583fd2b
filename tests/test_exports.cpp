// The plug-in exports exactly its documented interface and hides the rest.
#include "run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// What nm prints of the plug-in's defined dynamic symbols, names demangled.
std::string dynamicSymbols() {
  const zolv::test::ProgramRun run = zolv::test::runProgram(
      {"nm", "-D", "--defined-only", "-C", ZOLV_PLUGIN_PATH}, std::filesystem::temp_directory_path().string(),
      {.cwd = "", .env = {}, .searchPath = true});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// Parameter types of the product build name the exact interface; the 64-bit
// build's widths differ, so there only the names are compared.
std::string comparable(const std::string& symbol) {
#if defined(__i386__)
  return symbol;
#else
  return symbol.substr(0, symbol.find('('));
#endif
}

TEST(Exports, ExactlyTheDocumentedInterface) {
  std::set<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator(ZOLV_SOURCE_DIR "/tests/exports")) {
    std::ifstream list(entry.path());
    std::string line;
    while (std::getline(list, line)) {
      if (!line.empty() && line[0] != '#') {
        expected.insert(comparable(line));
      }
    }
  }
  ASSERT_FALSE(expected.empty());

  std::set<std::string> exported;
  std::istringstream nm(dynamicSymbols());
  std::string line;
  while (std::getline(nm, line)) {
    // "<address> <type> <name>"
    const size_t type = line.find(' ');
    ASSERT_NE(type, std::string::npos) << line;
    const std::string name = line.substr(type + 3);
    // AddressSanitizer marks each exported variable with an indicator symbol
    // of its own; it is the instrumentation's, not the library's interface.
    if (name.rfind("__odr_asan", 0) == 0) {
      continue;
    }
    exported.insert(comparable(name));
  }

  for (const std::string& name : expected) {
    EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_TRUE(expected.count(name)) << "exported but not part of the interface: " << name;
  }
}

} // namespace
