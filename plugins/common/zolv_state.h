// The saved state that CLAP and VST3 hosts keep in their sessions, one
// format for both, keyed by the parameters' symbols. All words little-endian:
//
//   offset 0    8 bytes  "ZOLVSTAT"
//   offset 8    uint16   major version (kStateMajor): a reader refuses a newer one
//   offset 10   uint16   minor version: a newer one only adds what a reader may skip
//   offset 12   uint32   length of the whole record, this header and the check included
//   offset 16   uint32   entry count N
//   offset 20   N entries: uint8 symbol length L (1 to 63), L bytes of symbol,
//               float32 value in the parameter's own unit
//   then        what a newer minor version adds
//   length - 4  uint32   CRC-32 (that of zlib) of every byte before it
//
// The length frames the record, so a stream cut short anywhere is seen as
// such; the check catches a damaged byte. A reader takes all or nothing:
// unknown symbols are skipped, a missing one takes its default, a value out
// of range is clamped, anything else wrong refuses the record and changes
// nothing.
//
// The records the earlier builds wrote are still read, whole or not at all:
// the VST3 record "ZLPV" version 1 (the effect's values by table row, then
// the bypass), the first VST3 build's parameter list (NUL-ended "symbol",
// "value" words between "__dpf_parameters_begin__" and
// "__dpf_parameters_end__", then 0xFE; the bypass as "dpf_bypass") and the
// CLAP text "zolv-lowpass-state 1" (lines of "symbol value", every one
// ended by a newline).
#pragma once

#include "zolv_parameters.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zolv::plugin {

inline constexpr unsigned char kStateMagic[8] = {'Z', 'O', 'L', 'V', 'S', 'T', 'A', 'T'};
inline constexpr uint16_t kStateMajor = 1;
inline constexpr uint16_t kStateMinor = 0;
inline constexpr size_t kStateHeaderBytes = 20;
// Far above what any model writes (16 rows of 63-byte symbols); bounds a
// stream that never ends.
inline constexpr size_t kStateMaxBytes = 4096;

// The record of the store's values; its length, or 0 when size is too small.
size_t encodeState(const ParameterStore& store, unsigned char* out, size_t size);

// Reads one record of any format above from `read`, which hands over up to
// `size` bytes into `to` and returns how many (0 at the end, below 0 for an
// error); short reads are fine. A record of this format is read to its
// length and no further. On success the store holds the record's values;
// otherwise it is unchanged and *why says what was wrong.
using StateReader = std::function<int64_t(void* to, size_t size)>;
bool readState(const StateReader& read, ParameterStore& store, std::string* why);

// The same over bytes in memory: the whole of them must be one record.
bool decodeState(const unsigned char* bytes, size_t size, ParameterStore& store, std::string* why);

} // namespace zolv::plugin
