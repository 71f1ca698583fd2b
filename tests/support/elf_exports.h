// The symbols a shared library exports, read from the file itself, so tests
// can pin a module's interface without running a tool: the ELF dynamic symbol
// table on Linux (elf_exports.cpp), the PE export directory on Windows
// (pe_exports.cpp).
#pragma once

#include <set>
#include <string>

namespace zolv::test {

// ELF: defined symbols of the dynamic symbol table with global or weak
// binding, for 32- and 64-bit files alike. PE: the export directory's names.
// Names as the file holds them (C++ names mangled). False, saying why in
// *error, when the file cannot be read or is not of the platform's format.
bool readExportedSymbols(const std::string& path, std::set<std::string>* names, std::string* error);

} // namespace zolv::test
