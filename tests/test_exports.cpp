// The plug-in exports exactly its documented interface and hides the rest.
#include "elf_exports.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

// A C++ name as the lists spell it, as nm -C prints it; a C name as it is.
std::string demangled(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return result;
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

  std::set<std::string> symbols;
  std::string error;
  ASSERT_TRUE(zolv::test::readExportedSymbols(ZOLV_PLUGIN_PATH, &symbols, &error)) << error;
  std::set<std::string> exported;
  for (const std::string& symbol : symbols) {
    const std::string name = demangled(symbol);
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
