/*
 * Writes the store's values as one binary record and reads back that record or any of three
 * earlier formats. On the way in, readState gathers a bounded number of bytes from the host's
 * stream, decodeState has decodeAny choose a decoder by the leading bytes, and the decoder fills a
 * Values. Only a record accepted as a whole is copied to the store, so a refused one leaves the
 * current settings as they were. Binary integers are stored low byte first and floats as their bit
 * patterns, which makes the record independent of the machine's byte order. Each refusal returns
 * false with a reason; encodeState reports failure as 0.
 */
#include "zolv_state.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

namespace zolv::plugin {

namespace {

constexpr char kLegacyVst3Magic[4] = {'Z', 'L', 'P', 'V'};
// The constant ends in a NUL that the saved text does not have, hence the sizeof less 1 where the
// two are compared.
constexpr char kLegacyClapHeader[] = "zolv-lowpass-state 1\n";
// The first VST3 build's record (the plug-in framework it was built with):
// NUL-ended words, "symbol" then "value" in the C locale, between these
// two, then 0xFE and a last NUL.
constexpr char kLegacyDpfBegin[] = "__dpf_parameters_begin__";
constexpr char kLegacyDpfEnd[] = "__dpf_parameters_end__";
constexpr char kLegacyDpfBypass[] = "dpf_bypass";

// Low byte first: 0x0102 in two bytes is stored as 02 01. bytes may be at most 4, the width of the
// word.
void putWord(unsigned char* at, uint32_t word, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) {
    at[i] = static_cast<unsigned char>(word >> (8 * i));
  }
}

uint32_t getWord(const unsigned char* at, int bytes = 4) {
  uint32_t word = 0;
  for (int i = 0; i < bytes; ++i) {
    // Widened before the shift, since a byte moved up by 24 could overflow an int.
    word |= static_cast<uint32_t>(at[i]) << (8 * i);
  }
  return word;
}

// The common reflected CRC-32, worked bit by bit without a table; records are short enough for
// that. Changing any detail makes saved states fail their check.
uint32_t crc32(const unsigned char* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The subtraction gives all ones when the low bit is set and 0 otherwise, so the polynomial
      // goes in or stays out without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// The values of a record in the making: every row at its default until the
// record names it.
struct Values {
  explicit Values(const ParameterModel& model) : model(model) {
    // Relies on the model having at most kMaxParameters rows, which checkModel enforces.
    for (int i = 0; i < model.count; ++i) {
      value[i] = model.rows[i].defaultValue;
    }
  }
  // False for a value that is no finite number.
  bool take(int index, float v, std::string* why) {
    // Refused here because the store would hide it: set ignores a NaN and clamps an infinity to
    // the end of the range.
    if (!std::isfinite(v)) {
      *why = std::string("the saved state's value of ") + model.rows[index].symbol + " is not a finite number";
      return false;
    }
    value[index] = v;
    return true;
  }
  // Range checks are left to set: a saved cutoff of 30000 arrives as 22000, and a bypass becomes
  // exactly 0 or 1.
  void into(ParameterStore& store) const {
    for (int i = 0; i < model.count; ++i) {
      store.set(i, value[i]);
    }
  }
  const ParameterModel& model;
  float value[kMaxParameters];
};

bool decodeCurrent(const unsigned char* bytes, size_t size, Values& values, std::string* why) {
  // The size test comes first, so that the header and the check word can be read at all. The
  // stored length must then match to the byte.
  if (size < kStateHeaderBytes + 4 || getWord(bytes + 12) != size) {
    *why = "the saved state is cut short or runs on: " + std::to_string(size) + " bytes";
    return false;
  }
  const uint32_t major = getWord(bytes + 8, 2);
  const uint32_t minor = getWord(bytes + 10, 2);
  // Tested ahead of the check word, so a record of another major version is reported as such and
  // not as damaged. A higher minor version is accepted.
  if (major != kStateMajor) {
    *why = "the saved state has version " + std::to_string(major) + "." + std::to_string(minor) +
           "; this build reads version " + std::to_string(kStateMajor);
    return false;
  }
  if (crc32(bytes, size - 4) != getWord(bytes + size - 4)) {
    *why = "the saved state is damaged: its check does not match";
    return false;
  }
  // The count only limits the loop. An entry has to fit before end whatever the count says, so a
  // huge count stops with an error as soon as the bytes run out.
  const uint32_t count = getWord(bytes + 16);
  const size_t end = size - 4;
  size_t at = kStateHeaderBytes;
  for (uint32_t e = 0; e < count; ++e) {
    if (at >= end) {
      *why = "the saved state's entries run past its end";
      return false;
    }
    const size_t length = bytes[at];
    // An entry is a length byte, the symbol and four value bytes: "cutoff" takes 1 + 6 + 4 = 11.
    // All of it must lie before the check word.
    if (length == 0 || length > 63 || at + 1 + length + 4 > end) {
      *why = "the saved state has an entry of a bad length";
      return false;
    }
    const int index = values.model.indexOfSymbol(reinterpret_cast<const char*>(bytes + at + 1), length);
    uint32_t word = getWord(bytes + at + 1 + length);
    float v;
    std::memcpy(&v, &word, sizeof v);
    // A symbol the model does not have is skipped, and a row the record does not name keeps its
    // default, so records survive rows being added or removed.
    if (index >= 0 && !values.take(index, v, why)) {
      return false;
    }
    at += 1 + length + 4;
  }
  // A newer minor version may add bytes after the entries; this one adds none.
  if (at != end && minor <= kStateMinor) {
    *why = "the saved state has " + std::to_string(end - at) + " bytes after its entries";
    return false;
  }
  return true;
}

// The earlier VST3 record: exactly the effect's rows in table order, then
// the bypass as 0 or 1.
bool decodeLegacyVst3(const unsigned char* bytes, size_t size, Values& values, std::string* why) {
  const ParameterModel& model = values.model;
  int rows = 0;
  for (int i = 0; i < model.count; ++i) {
    rows += model.rows[i].effectIndex >= 0 ? 1 : 0;
  }
  // Twelve bytes of header, four per effect row and four for the bypass: 24 for two effect rows.
  // The record carries no check word, so the exact size is what reveals a cut.
  const size_t expected = 12 + 4 * static_cast<size_t>(rows) + 4;
  if (size != expected || getWord(bytes + 4) != 1 || getWord(bytes + 8) != static_cast<uint32_t>(rows)) {
    *why = "the saved state is not a whole record of the earlier build";
    return false;
  }
  for (int i = 0; i < model.count; ++i) {
    const int row = model.rows[i].effectIndex;
    if (row < 0) {
      continue;
    }
    // Placed by effect row, not by the model's order. This stays within the record as long as the
    // effect rows are numbered from 0 without gaps, as in the low-pass model.
    const uint32_t word = getWord(bytes + 12 + 4 * static_cast<size_t>(row));
    float v;
    std::memcpy(&v, &word, sizeof v);
    if (!values.take(i, v, why)) {
      return false;
    }
  }
  // The bypass is stored as an integer, unlike the floats before it, so it is converted and not
  // copied bit for bit.
  const uint32_t on = getWord(bytes + 12 + 4 * static_cast<size_t>(rows));
  const int bypass = model.bypassIndex();
  if (on > 1) {
    *why = "the saved state's bypass is neither 0 nor 1";
    return false;
  }
  if (bypass >= 0) {
    values.value[bypass] = static_cast<float>(on);
  }
  return true;
}

// A decimal number as the earlier CLAP build wrote it: digits, a point,
// digits, an exponent; read without the locale.
bool readDecimal(const char* text, size_t length, float* value) {
  // The cap also keeps the mantissa, at most 40 digits, far from overflowing.
  if (length == 0 || length > 40) {
    return false;
  }
  size_t i = 0;
  const bool negative = text[0] == '-';
  i += negative ? 1 : 0;
  long double mantissa = 0.0L;
  int exponent = 0;
  int digits = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    mantissa = mantissa * 10 + (text[i] - '0');
  }
  if (i < length && text[i] == '.') {
    for (++i; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      mantissa = mantissa * 10 + (text[i] - '0');
      // Each digit after the point lowers the exponent by one: "12.5e1" gives mantissa 125 and
      // exponent -1 + 1 = 0, so 125.
      --exponent;
    }
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." does not.
  if (digits == 0) {
    return false;
  }
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < length && text[i] == '-';
    i += i < length && (text[i] == '-' || text[i] == '+') ? 1 : 0;
    int e = 0;
    int eDigits = 0;
    // Stopping once e reaches 1000 keeps it from overflowing. Digits still left, as in "1e10000",
    // then fail the test that the whole text was used.
    for (; i < length && text[i] >= '0' && text[i] <= '9' && e < 1000; ++i, ++eDigits) {
      e = e * 10 + (text[i] - '0');
    }
    if (eDigits == 0) {
      return false;
    }
    exponent += down ? -e : e;
  }
  if (i != length) {
    return false;
  }
  // Scales by a positive power and divides when the exponent is negative, because small powers of
  // ten are exact and their inverses are not: "5000.25" is 500025 / 100. A result that is not
  // finite is refused later by take.
  const long double scale = std::pow(10.0L, static_cast<long double>(std::abs(exponent)));
  const long double v = exponent < 0 ? mantissa / scale : mantissa * scale;
  *value = static_cast<float>(negative ? -v : v);
  return true;
}

// The earlier CLAP text: its header, then "symbol value" lines, each ended
// by a newline, so that a cut anywhere leaves a line without one.
bool decodeLegacyClap(const unsigned char* bytes, size_t size, Values& values, std::string* why) {
  const char* text = reinterpret_cast<const char*>(bytes);
  const size_t header = sizeof kLegacyClapHeader - 1;
  // The header ends in a newline itself, so a record cut right after it would pass the second
  // test; hence the first. decodeAny has already made sure the header is there, so size is not 0.
  if (size == header || text[size - 1] != '\n') {
    *why = "the saved state of the earlier build is cut short";
    return false;
  }
  bool named[kMaxParameters] = {};
  for (size_t at = header; at < size;) {
    const char* line = text + at;
    // memchr finds a newline every time, because the last byte is known to be one.
    const size_t length = static_cast<size_t>(static_cast<const char*>(std::memchr(line, '\n', size - at)) - line);
    at += length + 1;
    const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
    float v = 0.0f;
    if (space == nullptr ||
        !readDecimal(space + 1, length - static_cast<size_t>(space + 1 - line), &v)) {
      *why = "the saved state of the earlier build has a line that is no \"symbol value\"";
      return false;
    }
    const int index = values.model.indexOfSymbol(line, static_cast<size_t>(space - line));
    // An unknown symbol is skipped, but only after its value has been read as a number: a
    // malformed line refuses the record whatever it names.
    if (index < 0) {
      continue;
    }
    if (!values.take(index, v, why)) {
      return false;
    }
    named[index] = true;
  }
  // That build wrote every parameter: one missing is a line lost.
  for (int i = 0; i < values.model.count; ++i) {
    if (!named[i]) {
      *why = std::string("the saved state of the earlier build lacks ") + values.model.rows[i].symbol;
      return false;
    }
  }
  return true;
}

// The first VST3 build's record: whole, with every parameter that build
// wrote, or refused.
bool decodeLegacyDpf(const unsigned char* bytes, size_t size, Values& values, std::string* why) {
  const char* text = reinterpret_cast<const char*>(bytes);
  size_t at = sizeof kLegacyDpfBegin; // past the word and its NUL
  // Hands out the next NUL-ended word and moves at past its NUL; false when no NUL is left. at
  // therefore never goes beyond size.
  auto word = [&](const char** start, size_t* length) {
    const void* nul = at < size ? std::memchr(text + at, '\0', size - at) : nullptr;
    if (nul == nullptr) {
      return false;
    }
    *start = text + at;
    *length = static_cast<size_t>(static_cast<const char*>(nul) - *start);
    at += *length + 1;
    return true;
  };
  bool named[kMaxParameters] = {};
  for (;;) {
    const char* key = nullptr;
    size_t keyLength = 0;
    if (!word(&key, &keyLength)) {
      *why = "the saved state of the first build is cut short";
      return false;
    }
    // Looked for only where a key is due, so keys and values are always taken in pairs.
    if (keyLength == sizeof kLegacyDpfEnd - 1 && std::memcmp(key, kLegacyDpfEnd, keyLength) == 0) {
      break;
    }
    const char* value = nullptr;
    size_t valueLength = 0;
    float v = 0.0f;
    if (!word(&value, &valueLength) || !readDecimal(value, valueLength, &v)) {
      *why = "the saved state of the first build has a value that is no number, or is cut short";
      return false;
    }
    // That record has its own key for the bypass, which is mapped to the model's bypass row; other
    // keys are looked up as symbols.
    const bool bypass = keyLength == sizeof kLegacyDpfBypass - 1 && std::memcmp(key, kLegacyDpfBypass, keyLength) == 0;
    const int index = bypass ? values.model.bypassIndex() : values.model.indexOfSymbol(key, keyLength);
    if (index < 0) {
      continue;
    }
    if (!values.take(index, v, why)) {
      return false;
    }
    named[index] = true;
  }
  // One or two bytes must remain: 0xFE, then a NUL that may be absent. The count is tested first,
  // so bytes[at] is read only when it exists.
  if (!(size - at == 1 || size - at == 2) || bytes[at] != 0xFE || (size - at == 2 && bytes[at + 1] != 0)) {
    *why = "the saved state of the first build does not end as one";
    return false;
  }
  for (int i = 0; i < values.model.count; ++i) {
    if (!named[i]) {
      *why = std::string("the saved state of the first build lacks ") + values.model.rows[i].symbol;
      return false;
    }
  }
  return true;
}

// Each comparison is preceded by a size test, so short or empty input is never read past its end.
// Once a format is recognised its decoder has the last word; a damaged record is not tried as
// another format.
bool decodeAny(const unsigned char* bytes, size_t size, Values& values, std::string* why) {
  if (size >= sizeof kStateMagic && std::memcmp(bytes, kStateMagic, sizeof kStateMagic) == 0) {
    return decodeCurrent(bytes, size, values, why);
  }
  if (size >= sizeof kLegacyVst3Magic && std::memcmp(bytes, kLegacyVst3Magic, sizeof kLegacyVst3Magic) == 0) {
    return decodeLegacyVst3(bytes, size, values, why);
  }
  if (size >= sizeof kLegacyClapHeader - 1 &&
      std::memcmp(bytes, kLegacyClapHeader, sizeof kLegacyClapHeader - 1) == 0) {
    return decodeLegacyClap(bytes, size, values, why);
  }
  // Here the sizeof includes the NUL, which must be in the record, since decodeLegacyDpf starts
  // reading right after it.
  if (size >= sizeof kLegacyDpfBegin && std::memcmp(bytes, kLegacyDpfBegin, sizeof kLegacyDpfBegin) == 0) {
    return decodeLegacyDpf(bytes, size, values, why);
  }
  *why = size == 0 ? "the saved state is empty" : "the saved state is not one of this plug-in's";
  return false;
}

} // namespace

// The full length is worked out before a byte is written, so a buffer too small is left untouched.
// For the low-pass model the entries take 11 + 14 + 11 = 36 bytes besides the header and the check
// word.
size_t encodeState(const ParameterStore& store, unsigned char* out, size_t size) {
  const ParameterModel& model = store.model();
  size_t length = kStateHeaderBytes + 4;
  for (int i = 0; i < model.count; ++i) {
    length += 1 + std::strlen(model.rows[i].symbol) + 4;
  }
  // The upper limit is the one readState applies, so a record that could not be read back is not
  // written.
  if (out == nullptr || size < length || length > kStateMaxBytes) {
    return 0;
  }
  std::memcpy(out, kStateMagic, sizeof kStateMagic);
  // These offsets are repeated in decodeCurrent, and the length's in readState as well; they have
  // to change together.
  putWord(out + 8, kStateMajor, 2);
  putWord(out + 10, kStateMinor, 2);
  putWord(out + 12, static_cast<uint32_t>(length));
  putWord(out + 16, static_cast<uint32_t>(model.count));
  size_t at = kStateHeaderBytes;
  for (int i = 0; i < model.count; ++i) {
    const size_t symbol = std::strlen(model.rows[i].symbol);
    // decodeCurrent takes symbols of 1 to 63 bytes only, so a model's symbols must keep to that.
    out[at] = static_cast<unsigned char>(symbol);
    std::memcpy(out + at + 1, model.rows[i].symbol, symbol);
    const float value = store.get(i);
    uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    putWord(out + at + 1 + symbol, word);
    at += 1 + symbol + 4;
  }
  // Comes last because the check covers all bytes before it, the length and the entries included.
  putWord(out + at, crc32(out, at));
  return length;
}

bool decodeState(const unsigned char* bytes, size_t size, ParameterStore& store, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  // Null with a size of 0 goes on, and decodeAny reports it as an empty state without reading it.
  if (bytes == nullptr && size > 0) {
    reason = "the saved state is missing";
    return false;
  }
  Values values(store.model());
  if (!decodeAny(bytes, size, values, &reason)) {
    return false;
  }
  // Rows are set one after another, so another thread may for a moment see old and new values side
  // by side.
  values.into(store);
  return true;
}

bool readState(const StateReader& read, ParameterStore& store, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  // The vector and the strings can throw when memory runs out; that becomes a refusal with a
  // reason instead of an exception in the caller.
  try {
    std::vector<unsigned char> bytes;
    bytes.reserve(256);
    // Reads until `want` bytes are there or the stream ends; false for a
    // stream error.
    auto fill = [&](size_t want) {
      unsigned char chunk[512];
      while (bytes.size() < want) {
        // Asks for no more than is still wanted, so the stream is not advanced past the record.
        // Short reads are fine: the loop asks again.
        const size_t ask = std::min(sizeof chunk, want - bytes.size());
        const int64_t got = read(chunk, ask);
        if (got < 0) {
          reason = "the host's stream failed while the state was read";
          return false;
        }
        // The stream's end is no error here; the decoders judge whether what arrived is whole.
        if (got == 0) {
          break;
        }
        // Takes no more than was asked for, even if the reader reports more, so the copy stays
        // inside chunk.
        bytes.insert(bytes.end(), chunk, chunk + std::min<int64_t>(got, static_cast<int64_t>(ask)));
      }
      return true;
    };
    // An earlier record may be shorter than this header, so fewer bytes than wanted do not end the
    // read.
    if (!fill(kStateHeaderBytes)) {
      return false;
    }
    // The earlier formats give no total length, so they are read to the stream's end. The one byte
    // above the limit tells a record that just fits from one that is too long.
    size_t want = kStateMaxBytes + 1;
    if (bytes.size() >= kStateHeaderBytes && std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) == 0) {
      // This format: to its length and no further, so that what a host
      // keeps after it is not taken.
      want = getWord(bytes.data() + 12);
      // The length comes from the record itself, so it is bounded before it decides how much to
      // read.
      if (want < kStateHeaderBytes + 4 || want > kStateMaxBytes) {
        reason = "the saved state gives a length of " + std::to_string(want) + " bytes";
        return false;
      }
    }
    // Goes on from the bytes already held; want is the total, not an addition.
    if (!fill(want)) {
      return false;
    }
    if (bytes.size() > kStateMaxBytes) {
      reason = "a saved state of over " + std::to_string(kStateMaxBytes) + " bytes is not one of this plug-in's";
      return false;
    }
    return decodeState(bytes.data(), bytes.size(), store, &reason);
  } catch (const std::exception& e) {
    reason = std::string("the state could not be read: ") + e.what();
  }
  return false;
}

} // namespace zolv::plugin
