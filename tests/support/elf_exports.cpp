/*
 * Reads the whole file into memory, checks the ELF magic and picks the 32- or 64-bit structures by
 * the class byte. One template then walks the section headers, and each dynamic symbol table found
 * adds its defined global and weak names to the caller's set. A file without such a table succeeds
 * with an empty set.
 */
#include "elf_exports.h"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <vector>

namespace zolv::test {
namespace {

template <class Ehdr, class Shdr, class Sym>
bool collectSymbols(const std::vector<char>& file, std::set<std::string>* names) {
  if (file.size() < sizeof(Ehdr)) {
    return false;
  }
  Ehdr header;
  // Copied out because the byte buffer promises no alignment for the header types.
  std::memcpy(&header, file.data(), sizeof header);
  auto sectionAt = [&](size_t index, Shdr* section) {
    // Steps by the entry size the file states, not by sizeof(Shdr).
    const size_t offset = header.e_shoff + index * header.e_shentsize;
    if (offset + sizeof(Shdr) > file.size()) {
      return false;
    }
    std::memcpy(section, file.data() + offset, sizeof(Shdr));
    return true;
  };
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Shdr section;
    Shdr strings;
    if (!sectionAt(i, &section)) {
      return false;
    }
    if (section.sh_type != SHT_DYNSYM) {
      continue;
    }
    // For a dynamic symbol table, sh_link is the section index of its string table.
    if (!sectionAt(section.sh_link, &strings) || section.sh_offset + section.sh_size > file.size()) {
      return false;
    }
    for (size_t offset = 0; offset + sizeof(Sym) <= section.sh_size; offset += sizeof(Sym)) {
      Sym symbol;
      std::memcpy(&symbol, file.data() + section.sh_offset + offset, sizeof symbol);
      // The high four bits hold the binding: 0x12 gives 1, STB_GLOBAL.
      const unsigned binding = symbol.st_info >> 4;
      if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK) &&
          strings.sh_offset + symbol.st_name < file.size()) {
        names->insert(file.data() + strings.sh_offset + symbol.st_name);
      }
    }
  }
  return true;
}

} // namespace

bool readExportedSymbols(const std::string& path, std::set<std::string>* names, std::string* error) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    *error = path + ": cannot be read";
    return false;
  }
  const std::vector<char> file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (file.size() <= EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    *error = path + ": not an ELF file";
    return false;
  }
  // Earlier failures leave the caller's set untouched; a later one may leave it partly filled.
  names->clear();
  const bool read = file[EI_CLASS] == ELFCLASS64
                        ? collectSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, names)
                        : collectSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, names);
  if (!read) {
    *error = path + ": its section table runs past the end of the file";
  }
  return read;
}

} // namespace zolv::test
