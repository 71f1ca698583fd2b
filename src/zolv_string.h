// The engine's own string and memory-block functions, exported for the host.
//
// They know nothing of locales: case folding covers 'A' to 'Z' only, and every
// character is a signed 8-bit value wherever it is compared, subtracted or
// widened, so bytes 0x80 to 0xFF count as negative. Several differ from the C
// library functions of the same base name; the contracts below are the ones
// that hold. No pointer is tested unless a comment says so.
#pragma once

#include "zolv_types.h"

extern "C" {

// Bytes before the terminator.
ZOLV_EXPORT int ZOLV_strlen(const char* s);
// Copies src with its terminator; returns dst.
ZOLV_EXPORT char* ZOLV_strcpy(char* dst, const char* src);
// Copies at most count bytes, stopping after src's terminator. Never pads with
// zeros, and leaves dst unterminated when src has count or more bytes.
ZOLV_EXPORT char* ZOLV_strncpy(char* dst, const char* src, int count);
// Appends src with its terminator; returns dst.
ZOLV_EXPORT char* ZOLV_strcat(char* dst, const char* src);
// Appends at most count bytes of src and always terminates dst; a count of 0
// returns at once without looking at dst.
ZOLV_EXPORT char* ZOLV_strncat(char* dst, const char* src, int count);
// 'A' to 'Z' become 'a' to 'z'; every other value comes back unchanged.
ZOLV_EXPORT char ZOLV_tolower(char c);
// In place, 'a' to 'z' become 'A' to 'Z'; returns s.
ZOLV_EXPORT char* ZOLV_strupr(char* s);

// The comparisons return a's byte minus b's byte, both signed, where the walk
// stopped (a's terminator or the first difference): -255 to 255, 0 when equal.
// The counted forms stop with 0 after count equal positions, but always
// compare the first position, so a count of 0 or less yields its difference.
ZOLV_EXPORT int ZOLV_strcmp(const char* a, const char* b);
ZOLV_EXPORT int ZOLV_strncmp(const char* a, const char* b, int count);
// As above with 'A' to 'Z' folded to lower case in both strings.
ZOLV_EXPORT int ZOLV_stricmp(const char* a, const char* b);
ZOLV_EXPORT int ZOLV_strnicmp(const char* a, const char* b, int count);

// The first byte before the terminator whose signed value equals c, or null.
// Searching for 0 yields null; byte 0xE9 is found as c = -23, not 233.
ZOLV_EXPORT char* ZOLV_strchr(const char* s, int c);
// The first occurrence of find in s, or null; s itself when find is empty.
ZOLV_EXPORT char* ZOLV_strstr(const char* s, const char* find);

// At the first differing byte, a's byte minus b's byte reduced to a signed
// 8-bit value (-128 to 127); 0 when equal or when count is 0 or less.
ZOLV_EXPORT int ZOLV_memcmp(const void* a, const void* b, int count);
// Byte-wise copy that allows overlapping ranges; returns dst.
ZOLV_EXPORT void* ZOLV_memmove(void* dst, const void* src, int count);

// The first byte that is not a space, tab or line feed (possibly the terminator).
ZOLV_EXPORT char* ZOLV_eatwhite(const char* s);
// Decimal digits only: each byte adds (byte - '0') times its place weight,
// with no sign, white space or stop at a non-digit; wraps modulo 2^32.
// A null s yields 0.
ZOLV_EXPORT int ZOLV_atoi(const char* s);
// Hexadecimal digits of either case; any other byte counts as digit 0. Only
// the last eight digits survive. A null s yields 0.
ZOLV_EXPORT int ZOLV_atoi_hex(const char* s);
// A copy from the global pool, or null when the pool cannot supply it.
ZOLV_EXPORT char* ZOLV_strdup(const char* s);

} // extern "C"
