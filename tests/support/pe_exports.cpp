// The names a Windows DLL exports, read from its PE export directory (the
// Windows form of elf_exports.cpp, behind the same header).
#include "elf_exports.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace zolv::test {
namespace {

// Copies a structure out of the file if it lies wholly inside. The offset is compared first so
// that the subtraction cannot wrap: at offset 98 of a 100-byte file, 2 bytes remain and a 4-byte
// read is refused. Copying also spares the data any alignment demands.
template <class T>
bool readAt(const std::vector<char>& file, size_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    return false;
  }
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

} // namespace

// On failure the reason is in error, and names may be untouched, empty or partly filled, depending
// on how far the reading got. Functions exported by ordinal alone have no entry in the name table
// and do not appear.
bool readExportedSymbols(const std::string& path, std::set<std::string>* names, std::string* error) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    *error = path + ": cannot be read";
    return false;
  }
  const std::vector<char> file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  IMAGE_DOS_HEADER dos{};
  DWORD signature = 0;
  IMAGE_FILE_HEADER coff{};
  // The DOS header gives the place of the 4-byte signature, and the file header follows right
  // after it. The checks run left to right, so e_lfanew is used only after the DOS magic has
  // matched.
  if (!readAt(file, 0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || !readAt(file, dos.e_lfanew, &signature) ||
      signature != IMAGE_NT_SIGNATURE || !readAt(file, dos.e_lfanew + 4, &coff)) {
    *error = path + ": not a PE file";
    return false;
  }
  const size_t optional = dos.e_lfanew + 4 + sizeof coff;
  WORD magic = 0;
  IMAGE_DATA_DIRECTORY exports{};
  // The 64-bit optional header has wider fields, so its data directory starts at byte 112 instead
  // of 96. The magic in the file decides, not the build of this program.
  const bool wide = readAt(file, optional, &magic) && magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  const size_t directory = wide ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
  if (!readAt(file, optional + directory + IMAGE_DIRECTORY_ENTRY_EXPORT * sizeof exports, &exports)) {
    *error = path + ": its optional header runs past the end of the file";
    return false;
  }
  names->clear();
  // No export directory is a valid result: success with an empty set.
  if (exports.VirtualAddress == 0) {
    return true;
  }
  // Addresses in the directory are relative to the loaded image; the section
  // table says where each one is in the file.
  const size_t sections = optional + coff.SizeOfOptionalHeader;
  // Finds the section that covers an address and carries the distance from its start over to the
  // file. With a section loaded at 0x1000 and stored at 0x400, address 0x1234 becomes offset
  // 0x634.
  auto fileOffset = [&](DWORD rva, size_t* offset) {
    for (unsigned i = 0; i < coff.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section{};
      if (!readAt(file, sections + i * sizeof section, &section)) {
        return false;
      }
      const DWORD size = section.Misc.VirtualSize > section.SizeOfRawData ? section.Misc.VirtualSize
                                                                          : section.SizeOfRawData;
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
        *offset = section.PointerToRawData + (rva - section.VirtualAddress);
        return true;
      }
    }
    return false;
  };
  IMAGE_EXPORT_DIRECTORY table{};
  size_t at = 0;
  if (!fileOffset(exports.VirtualAddress, &at) || !readAt(file, at, &table)) {
    *error = path + ": its export directory is outside every section";
    return false;
  }
  size_t nameTable = 0;
  // With no names the table's address may be 0, so it is looked up only when there is something to
  // read.
  if (table.NumberOfNames > 0 && !fileOffset(table.AddressOfNames, &nameTable)) {
    *error = path + ": its export name table is outside every section";
    return false;
  }
  // The table holds 4-byte addresses, not the names themselves, so entry 3 is read 12 bytes in and
  // then translated in turn.
  for (DWORD i = 0; i < table.NumberOfNames; ++i) {
    DWORD nameRva = 0;
    size_t name = 0;
    if (!readAt(file, nameTable + i * sizeof nameRva, &nameRva) || !fileOffset(nameRva, &name)) {
      *error = path + ": export name " + std::to_string(i) + " is outside the file";
      return false;
    }
    const void* end = std::memchr(file.data() + name, '\0', file.size() - name);
    if (end == nullptr) {
      *error = path + ": export name " + std::to_string(i) + " is not terminated";
      return false;
    }
    names->insert(file.data() + name);
  }
  return true;
}

} // namespace zolv::test
