// Records shared with the host engine: the unit base every unit instance
// starts with, the state record handed to every callback, the host's global
// and system records, and the effect descriptor with its parameter rows.
//
// The host reads and writes these records directly, so on i386 every offset
// below is pinned; the x86_64 build uses the same declarations with natural
// alignment and derives its own offsets.
#pragma once

#include "zolv_types.h"

#include <cstddef>
#include <cstdint>

namespace ZOLV {
class MemPool;
class MemoryTracker;
class DSPI;
} // namespace ZOLV

// ---- State record ----

// Embedded in the unit base; callbacks receive its address.
struct ZOLV_DSP_STATE {
  uint32_t hostReserved0[2];
  uint16_t channelMask; // bit c set: channel c is filtered
  uint16_t hostReserved1;
  uint32_t hostReserved2[13];
};

// ---- Global record ----

// Host callback: (0, kind, value, value), result ignored.
//   kind 1: an allocation failed    (call-site text, size asked for)
//   kind 2: a thread was created    (thread handle, thread name)
using ZOLV_HOST_CALLBACK = int (*)(int zero, int kind, uintptr_t first, uintptr_t second);

inline constexpr int HOST_CALLBACK_ALLOC_FAILED = 1;
inline constexpr int HOST_CALLBACK_THREAD_CREATED = 2;

// Process-wide parameters of the region allocator; the host may fill them in
// before the library first runs.
struct alloc_params {
  size_t magic;
  size_t page_size;
  size_t granularity;
  size_t mmap_threshold;
  size_t trim_threshold;
  size_t default_mflags;
};

struct GlobalState {
  uint32_t hostReserved0;
  ZOLV::MemPool* memPool; // the global pool
  uint32_t hostReserved1;
  int32_t timeBase; // whole seconds since the epoch; 0 = not yet set
  uint32_t hostReserved2[4];
  ZOLV_HOST_CALLBACK hostCallback; // may be null
  uint32_t memTypeMask;            // ANDed into every memory type a pool hands its callbacks
  uint32_t hostReserved3[4];
  alloc_params allocParams;
};

// ---- System record ----

struct SystemState {
  uint8_t hostReserved[1072];
  int32_t sampleRate; // Hz
};

// ---- Effect descriptor ----

struct ZOLV_DSP_PARAMDESC {
  float min;
  float max;
  float defaultValue;
  char name[16];
  char label[16];
  const char* description;
};

using ZOLV_DSP_CREATE_CALLBACK = ZOLV_RESULT (*)(ZOLV_DSP_STATE* state);
using ZOLV_DSP_READ_CALLBACK = ZOLV_RESULT (*)(ZOLV_DSP_STATE* state, float* inBuffer, float* outBuffer,
                                               unsigned int length, int inChannels, int outChannels);
using ZOLV_DSP_SETPARAM_CALLBACK = ZOLV_RESULT (*)(ZOLV_DSP_STATE* state, int index, float value);
using ZOLV_DSP_GETPARAM_CALLBACK = ZOLV_RESULT (*)(ZOLV_DSP_STATE* state, int index, float* value,
                                                   char* valueText);
using ZOLV_DSP_MEMORYUSED_CALLBACK = ZOLV_RESULT (*)(ZOLV_DSP_STATE* state, ZOLV::MemoryTracker* tracker);

// A node of a host-side list: first link, second link, data word.
struct ZOLV_DSP_LISTNODE {
  ZOLV_DSP_LISTNODE* first;
  ZOLV_DSP_LISTNODE* second;
  void* data;
};

struct ZOLV_DSP_DESCRIPTION_EX {
  char name[32];
  uint32_t version;
  uint32_t hostReserved0;
  ZOLV_DSP_CREATE_CALLBACK create;
  void* hostReserved1[2];
  ZOLV_DSP_READ_CALLBACK read;
  void* hostReserved2;
  int paramCount;
  ZOLV_DSP_PARAMDESC* paramTable;
  ZOLV_DSP_SETPARAM_CALLBACK setParam;
  ZOLV_DSP_GETPARAM_CALLBACK getParam;
  void* hostReserved3[4];
  ZOLV_DSP_LISTNODE listNode;
  uint32_t hostReserved4;
  int typeCode;
  unsigned int instanceSize;
  void* hostReserved5[7];
  ZOLV_DSP_MEMORYUSED_CALLBACK memoryUsed;
  void* hostReserved6;
};

// ---- Unit base ----

namespace ZOLV {

// The host's table of operations; the unit base's first word points to it.
struct DSPIOps {
  // Stores a parameter through the unit's set-parameter callback.
  ZOLV_RESULT (*setParameter)(DSPI* unit, int index, float value);
};

// Bytes 0 up to the effect's own fields of every unit instance; the host fills
// it in before create.
class DSPI {
public:
  const DSPIOps* ops;
  uint32_t hostReserved0[4];
  SystemState* systemState;
  GlobalState* globalState;
  ZOLV_DSP_STATE state;
  ZOLV_DSP_DESCRIPTION_EX description; // the host's copy
  uint32_t hostReserved1[13];

  ZOLV_RESULT setParameter(int index, float value) { return ops->setParameter(this, index, value); }

  // Callbacks receive the embedded state; the unit is the record around it.
  static DSPI* fromState(ZOLV_DSP_STATE* state) {
    if (state == nullptr) {
      return nullptr;
    }
    return reinterpret_cast<DSPI*>(reinterpret_cast<char*>(state) - offsetof(DSPI, state));
  }

  // Memory-used callback: adds the instance size under category 14.
  // Called by the host on any thread; touches only the tracker.
  ZOLV_EXPORT static ZOLV_RESULT getMemoryUsedCallback(ZOLV_DSP_STATE* state, MemoryTracker* tracker);
};

// The host's global record; set by every create, read at each use elsewhere.
ZOLV_EXPORT extern GlobalState* gGlobal;

} // namespace ZOLV

#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
static_assert(sizeof(void*) == 4);

static_assert(offsetof(ZOLV_DSP_STATE, channelMask) == 8);
static_assert(sizeof(ZOLV_DSP_STATE) == 64);

static_assert(offsetof(GlobalState, memPool) == 4);
static_assert(offsetof(GlobalState, timeBase) == 12);
static_assert(offsetof(GlobalState, hostCallback) == 32);
static_assert(offsetof(GlobalState, memTypeMask) == 36);
static_assert(offsetof(GlobalState, allocParams) == 56);
static_assert(sizeof(alloc_params) == 24);
static_assert(sizeof(GlobalState) == 80);

static_assert(offsetof(SystemState, sampleRate) == 1072);

static_assert(sizeof(ZOLV_DSP_PARAMDESC) == 48);
static_assert(offsetof(ZOLV_DSP_PARAMDESC, min) == 0);
static_assert(offsetof(ZOLV_DSP_PARAMDESC, max) == 4);
static_assert(offsetof(ZOLV_DSP_PARAMDESC, defaultValue) == 8);
static_assert(offsetof(ZOLV_DSP_PARAMDESC, name) == 12);
static_assert(offsetof(ZOLV_DSP_PARAMDESC, label) == 28);
static_assert(offsetof(ZOLV_DSP_PARAMDESC, description) == 44);

static_assert(sizeof(ZOLV_DSP_DESCRIPTION_EX) == 152);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, name) == 0);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, version) == 32);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, create) == 40);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, read) == 52);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, paramCount) == 60);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, paramTable) == 64);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, setParam) == 68);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, getParam) == 72);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, listNode) == 92);
static_assert(sizeof(ZOLV_DSP_LISTNODE) == 12);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, typeCode) == 108);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, instanceSize) == 112);
static_assert(offsetof(ZOLV_DSP_DESCRIPTION_EX, memoryUsed) == 144);

static_assert(offsetof(ZOLV::DSPI, ops) == 0);
static_assert(offsetof(ZOLV::DSPI, systemState) == 20);
static_assert(offsetof(ZOLV::DSPI, globalState) == 24);
static_assert(offsetof(ZOLV::DSPI, state) == 28);
static_assert(offsetof(ZOLV::DSPI, description) == 92);
static_assert(offsetof(ZOLV::DSPI, description.paramCount) == 152);
static_assert(offsetof(ZOLV::DSPI, description.paramTable) == 156);
static_assert(offsetof(ZOLV::DSPI, description.instanceSize) == 204);
static_assert(sizeof(ZOLV::DSPI) == 296);
#endif
