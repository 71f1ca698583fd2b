// The engine's string and memory-block functions. Every loop walks bytes one at
// a time on purpose: the contracts (signed bytes, no zero padding, the counted
// forms' first comparison) are not those of the C library's namesakes.
#include "zolv_string.h"

#include "zolv_dsp.h"
#include "zolv_memory.h"

#include <cstdint>

namespace {

// The engine's character arithmetic is on signed bytes, whatever the
// platform's char signedness.
int signedByte(char c) {
  return static_cast<int8_t>(c);
}

char foldLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// One walk for all four comparisons: stop at a's terminator or the first
// difference; the counted forms also stop, with 0, once count positions have
// matched, which they test only after a position is compared.
template <bool Fold, bool Counted>
int compareStrings(const char* a, const char* b, int count) {
  int compared = 0;
  for (int i = 0;; ++i) {
    char ca = a[i];
    char cb = b[i];
    if constexpr (Fold) {
      ca = foldLower(ca);
      cb = foldLower(cb);
    }
    if (ca == 0 || ca != cb) {
      return signedByte(ca) - signedByte(cb);
    }
    if constexpr (Counted) {
      if (++compared >= count) {
        return 0;
      }
    }
  }
}

} // namespace

extern "C" {

ZOLV_EXPORT int ZOLV_strlen(const char* s) {
  int length = 0;
  while (s[length] != 0) {
    ++length;
  }
  return length;
}

ZOLV_EXPORT char* ZOLV_strcpy(char* dst, const char* src) {
  int i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

ZOLV_EXPORT char* ZOLV_strncpy(char* dst, const char* src, int count) {
  for (int i = 0; i < count; ++i) {
    dst[i] = src[i];
    if (src[i] == 0) {
      break;
    }
  }
  return dst;
}

ZOLV_EXPORT char* ZOLV_strcat(char* dst, const char* src) {
  ZOLV_strcpy(dst + ZOLV_strlen(dst), src);
  return dst;
}

ZOLV_EXPORT char* ZOLV_strncat(char* dst, const char* src, int count) {
  if (count == 0) {
    return dst;
  }
  char* end = dst + ZOLV_strlen(dst);
  for (int i = 0; i < count; ++i) {
    end[i] = src[i];
    if (src[i] == 0) {
      return dst;
    }
  }
  end[count] = 0;
  return dst;
}

ZOLV_EXPORT char ZOLV_tolower(char c) {
  return foldLower(c);
}

ZOLV_EXPORT char* ZOLV_strupr(char* s) {
  for (char* p = s; *p != 0; ++p) {
    if (*p >= 'a' && *p <= 'z') {
      *p = static_cast<char>(*p - ('a' - 'A'));
    }
  }
  return s;
}

ZOLV_EXPORT int ZOLV_strcmp(const char* a, const char* b) {
  return compareStrings<false, false>(a, b, 0);
}

ZOLV_EXPORT int ZOLV_strncmp(const char* a, const char* b, int count) {
  return compareStrings<false, true>(a, b, count);
}

ZOLV_EXPORT int ZOLV_stricmp(const char* a, const char* b) {
  return compareStrings<true, false>(a, b, 0);
}

ZOLV_EXPORT int ZOLV_strnicmp(const char* a, const char* b, int count) {
  return compareStrings<true, true>(a, b, count);
}

ZOLV_EXPORT char* ZOLV_strchr(const char* s, int c) {
  int length = ZOLV_strlen(s);
  for (int i = 0; i < length; ++i) {
    if (signedByte(s[i]) == c) {
      return const_cast<char*>(s + i);
    }
  }
  return nullptr;
}

ZOLV_EXPORT char* ZOLV_strstr(const char* s, const char* find) {
  int findLength = ZOLV_strlen(find);
  if (findLength == 0) {
    return const_cast<char*>(s);
  }
  int sLength = ZOLV_strlen(s);
  for (int start = 0; sLength - start >= findLength; ++start) {
    int i = 0;
    while (i < findLength && s[start + i] == find[i]) {
      ++i;
    }
    if (i == findLength) {
      return const_cast<char*>(s + start);
    }
  }
  return nullptr;
}

ZOLV_EXPORT int ZOLV_memcmp(const void* a, const void* b, int count) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (int i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) {
      // The difference wraps to one signed byte: 0x01 - 0xFF gives 2.
      return static_cast<int8_t>(static_cast<uint8_t>(pa[i] - pb[i]));
    }
  }
  return 0;
}

ZOLV_EXPORT void* ZOLV_memmove(void* dst, const void* src, int count) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // Copying away from the overlap never reads a byte already overwritten.
  if (reinterpret_cast<uintptr_t>(d) <= reinterpret_cast<uintptr_t>(s)) {
    for (int i = 0; i < count; ++i) {
      d[i] = s[i];
    }
  } else {
    for (int i = count - 1; i >= 0; --i) {
      d[i] = s[i];
    }
  }
  return dst;
}

ZOLV_EXPORT char* ZOLV_eatwhite(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n') {
    ++s;
  }
  return const_cast<char*>(s);
}

ZOLV_EXPORT int ZOLV_atoi(const char* s) {
  if (s == nullptr) {
    return 0;
  }
  uint32_t sum = 0;
  uint32_t weight = 1;
  for (int i = ZOLV_strlen(s) - 1; i >= 0; --i) {
    sum += static_cast<uint32_t>(signedByte(s[i]) - '0') * weight;
    weight *= 10u;
  }
  return static_cast<int>(sum);
}

ZOLV_EXPORT int ZOLV_atoi_hex(const char* s) {
  if (s == nullptr) {
    return 0;
  }
  uint32_t value = 0;
  for (const char* p = s; *p != 0; ++p) {
    value <<= 4;
    if (*p >= '0' && *p <= '9') {
      value += static_cast<uint32_t>(*p - '0');
    } else if (*p >= 'A' && *p <= 'F') {
      value += static_cast<uint32_t>(*p - 'A' + 10);
    } else if (*p >= 'a' && *p <= 'f') {
      value += static_cast<uint32_t>(*p - 'a' + 10);
    }
  }
  return static_cast<int>(value);
}

ZOLV_EXPORT char* ZOLV_strdup(const char* s) {
  // Like the C allocation entry points, nothing to allocate from before the
  // host has handed over its global record.
  if (ZOLV::gGlobal == nullptr || ZOLV::gGlobal->memPool == nullptr) {
    return nullptr;
  }
  int length = ZOLV_strlen(s);
  auto* copy =
      static_cast<char*>(ZOLV::gGlobal->memPool->alloc(length + 1, "../src/zolv_string", 225, 0, false));
  if (copy == nullptr) {
    return nullptr;
  }
  return ZOLV_strcpy(copy, s);
}

} // extern "C"
