// Result codes, the export marker and the pointer-width word shared by every
// part of the library.
#pragma once

#include <cstddef>
#include <cstdint>

// Everything is hidden by default; only what the host engine may call carries
// this marker. A DLL exports only what is marked, so the same marker serves.
#if defined(_WIN32)
#define ZOLV_EXPORT __declspec(dllexport)
#else
#define ZOLV_EXPORT __attribute__((visibility("default")))
#endif

// printf-like checking of our own formatting functions. Under mingw a plain
// printf format means Microsoft's family, which knows no %zu; our Windows
// builds set __USE_MINGW_ANSI_STDIO, which gives the C99 family (gnu_printf)
// to the program, so that is the one to check against.
#if defined(__MINGW32__)
#define ZOLV_PRINTF_LIKE(formatIndex, firstArgument) \
  __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define ZOLV_PRINTF_LIKE(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#endif

// A plain signed 32-bit result code; 0 is success.
using ZOLV_RESULT = int;

inline constexpr ZOLV_RESULT RESULT_OK = 0;
inline constexpr ZOLV_RESULT RESULT_FILE_ERROR = 19;       // a file read or seek failed
inline constexpr ZOLV_RESULT RESULT_FILE_END = 22;         // a read reached the end of the file
inline constexpr ZOLV_RESULT RESULT_OPEN_FAILED = 23;      // a file or shared library failed to open
inline constexpr ZOLV_RESULT RESULT_INVALID_ARGUMENT = 37; // null argument, or a symbol lookup found nothing
inline constexpr ZOLV_RESULT RESULT_NO_RESOURCES = 44;     // no memory, or a platform primitive failed

// The i386 build is the product: its record layouts are pinned byte for byte.
#if defined(__i386__)
#define ZOLV_PRODUCT_LAYOUT 1
#else
#define ZOLV_PRODUCT_LAYOUT 0
#endif

// WebAssembly (wasm32) has i386's 4-byte pointers but aligns double and
// int64_t to 8 bytes, as x86_64 does. Every pinned record holds only 32-bit
// words, floats and pointers, so wasm32 derives the product's offsets from
// the same declarations, and the same pins hold it to them.
#if defined(__wasm32__)
#define ZOLV_WASM_LAYOUT 1
#else
#define ZOLV_WASM_LAYOUT 0
#endif
