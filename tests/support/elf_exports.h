// The symbols a shared library exports, read from its ELF dynamic symbol
// table, so tests can pin a module's interface without running nm.
#pragma once

#include <set>
#include <string>

namespace zolv::test {

// Defined symbols of the dynamic symbol table with global or weak binding,
// for 32- and 64-bit files alike. False, saying why in *error, when the file
// cannot be read or is not ELF.
bool readExportedSymbols(const std::string& path, std::set<std::string>* names, std::string* error);

} // namespace zolv::test
