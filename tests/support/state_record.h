// Saved states as a host keeps them, written byte by byte from the format's
// description, without the plug-ins' code: records of this build's format
// (with any entries, versions and extra bytes), the earlier builds' VST3
// record and CLAP text, and the hostile variants of a record that a host's
// damaged session may hand back.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zolv::test {

using Bytes = std::vector<unsigned char>;

inline uint32_t crc32Of(const unsigned char* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
    }
  }
  return ~crc;
}

inline void putLe(Bytes& out, uint32_t word, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<unsigned char>(word >> (8 * i)));
  }
}

inline uint32_t floatBits(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

// A record of the shared format: "ZOLVSTAT", major, minor, length, count,
// the entries, `extra` bytes, the CRC-32 of all before it.
inline Bytes stateRecord(const std::vector<std::pair<std::string, float>>& entries, uint16_t major = 1,
                         uint16_t minor = 0, const Bytes& extra = {}) {
  Bytes out = {'Z', 'O', 'L', 'V', 'S', 'T', 'A', 'T'};
  putLe(out, major, 2);
  putLe(out, minor, 2);
  putLe(out, 0); // the length, below
  putLe(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [symbol, value] : entries) {
    out.push_back(static_cast<unsigned char>(symbol.size()));
    out.insert(out.end(), symbol.begin(), symbol.end());
    putLe(out, floatBits(value));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  const uint32_t length = static_cast<uint32_t>(out.size() + 4);
  for (int i = 0; i < 4; ++i) {
    out[12 + static_cast<size_t>(i)] = static_cast<unsigned char>(length >> (8 * i));
  }
  putLe(out, crc32Of(out.data(), out.size()));
  return out;
}

// The earlier VST3 build's record: "ZLPV", version 1, the count, the values
// by table row, the bypass word.
inline Bytes legacyVst3Record(const std::vector<float>& values, uint32_t bypass) {
  Bytes out = {'Z', 'L', 'P', 'V'};
  putLe(out, 1);
  putLe(out, static_cast<uint32_t>(values.size()));
  for (float v : values) {
    putLe(out, floatBits(v));
  }
  putLe(out, bypass);
  return out;
}

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// ---- Hostile streams ----

// What loading a state must do: take the values (the low-pass's cutoff,
// resonance and bypass, in their own units) or refuse and change nothing.
struct StateCase {
  std::string label;
  Bytes bytes;
  bool accepted;
  float cutoff = 0, resonance = 0, bypass = 0;
};

// The record a plug-in saves at cutoff 800 Hz, resonance 3, bypassed.
inline Bytes savedRecord() {
  return stateRecord({{"cutoff", 800.0f}, {"resonance", 3.0f}, {"bypass", 1.0f}});
}

// Every way a session may hand a state back, for a plug-in that starts at
// its defaults (5000 Hz, 1, not bypassed) before the load.
inline std::vector<StateCase> hostileStateCases() {
  const Bytes saved = savedRecord();
  std::vector<StateCase> cases;
  auto accept = [&](std::string label, Bytes bytes, float cutoff, float resonance, float bypass) {
    cases.push_back({std::move(label), std::move(bytes), true, cutoff, resonance, bypass});
  };
  auto refuse = [&](std::string label, Bytes bytes) { cases.push_back({std::move(label), std::move(bytes), false}); };
  accept("the saved record", saved, 800.0f, 3.0f, 1.0f);
  for (size_t n = 0; n < saved.size(); ++n) {
    refuse("cut to " + std::to_string(n) + " bytes", Bytes(saved.begin(), saved.begin() + static_cast<long>(n)));
  }
  for (size_t bit = 0; bit < 8 * saved.size(); ++bit) {
    Bytes flipped = saved;
    flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    refuse("bit " + std::to_string(bit) + " flipped", flipped);
  }
  Bytes trailing = saved;
  trailing.insert(trailing.end(), {'m', 'o', 'r', 'e'});
  accept("what the host keeps after the record", trailing, 800.0f, 3.0f, 1.0f);
  accept("an unknown key", stateRecord({{"cutoff", 800.0f}, {"future-knob", 7.0f}, {"resonance", 3.0f}}), 800.0f,
         3.0f, 0.0f);
  accept("keys missing take their defaults", stateRecord({{"resonance", 3.0f}}), 5000.0f, 3.0f, 0.0f);
  accept("a newer minor version with more after the entries",
         stateRecord({{"cutoff", 800.0f}, {"bypass", 1.0f}}, 1, 7, {1, 2, 3, 4, 5}), 800.0f, 1.0f, 1.0f);
  accept("values beyond the ranges are clamped",
         stateRecord({{"cutoff", 1e9f}, {"resonance", -4.0f}, {"bypass", 0.25f}}), 22000.0f, 1.0f, 0.0f);
  refuse("bytes after the entries in this minor version", stateRecord({{"cutoff", 800.0f}}, 1, 0, {0}));
  refuse("a newer major version", stateRecord({{"cutoff", 800.0f}}, 2, 0));
  refuse("a NaN", stateRecord({{"cutoff", 800.0f}, {"resonance", std::nanf("")}}));
  refuse("an infinity", stateRecord({{"cutoff", INFINITY}}));
  refuse("an entry running past the end", [] {
    Bytes b = stateRecord({{"cutoff", 800.0f}});
    b[16] = 2; // two entries claimed, one there
    const uint32_t crc = crc32Of(b.data(), b.size() - 4);
    for (int i = 0; i < 4; ++i) {
      b[b.size() - 4 + static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    }
    return b;
  }());
  refuse("garbage of the record's length", Bytes(saved.size(), 0x5a));
  refuse("empty", {});
  // The earlier builds' records: whole, or not at all.
  const Bytes vst3 = legacyVst3Record({800.0f, 3.0f}, 1);
  accept("the earlier VST3 record", vst3, 800.0f, 3.0f, 1.0f);
  refuse("the earlier VST3 record one byte short", Bytes(vst3.begin(), vst3.end() - 1));
  Bytes vst3Longer = vst3;
  vst3Longer.push_back(0);
  refuse("the earlier VST3 record one byte long", vst3Longer);
  refuse("the earlier VST3 record with a bypass of 2", legacyVst3Record({800.0f, 3.0f}, 2));
  // The first VST3 build's record, as its framework wrote it: plain values
  // in "%.12g", 1 for bypassed.
  std::string dpf = std::string("__dpf_parameters_begin__") + '\0' + "cutoff" + '\0' + "469.041564941" + '\0' +
                    "resonance" + '\0' + "2.5" + '\0' + "dpf_bypass" + '\0' + "1" + '\0' +
                    "__dpf_parameters_end__" + '\0' + '\xfe' + '\0';
  accept("the first VST3 build's record", bytesOf(dpf), 469.041564941f, 2.5f, 1.0f);
  for (size_t n = 0; n < dpf.size() - 1; ++n) {
    refuse("the first VST3 build's record cut to " + std::to_string(n) + " bytes", bytesOf(dpf.substr(0, n)));
  }
  refuse("the first VST3 build's record without the bypass",
         bytesOf(std::string("__dpf_parameters_begin__") + '\0' + "cutoff" + '\0' + "800" + '\0' + "resonance" +
                 '\0' + "2.5" + '\0' + "__dpf_parameters_end__" + '\0' + '\xfe' + '\0'));
  const std::string clap = "zolv-lowpass-state 1\ncutoff 3064.595\nresonance 2.5\nbypass 1\n";
  accept("the earlier CLAP text", bytesOf(clap), 3064.595f, 2.5f, 1.0f);
  for (size_t n = 0; n < clap.size(); ++n) {
    refuse("the earlier CLAP text cut to " + std::to_string(n) + " bytes", bytesOf(clap.substr(0, n)));
  }
  refuse("the earlier CLAP text without a line",
         bytesOf("zolv-lowpass-state 1\ncutoff 3064.595\nbypass 1\n"));
  refuse("the earlier CLAP text with a word for a number",
         bytesOf("zolv-lowpass-state 1\ncutoff 1e3x\nresonance 2.5\nbypass 1\n"));
  return cases;
}

} // namespace zolv::test
