// Reading what the user typed: every number of every option goes through one
// checked parser, which takes the whole text and refuses anything it cannot
// stand behind (empty, trailing text, NaN, infinities, values out of range)
// with a message that names the option and the accepted range. Parameter
// settings, timed changes, channel masks and sample rates are built on it.
#pragma once

#include "tool_error.h"
#include "zolv_host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zolv::tool {

// text with its ASCII letters in lower case.
std::string lowerCase(std::string text);

using host::fieldText;

// ---- Numbers ----

// The whole text as a decimal number (1000, 2.5, 1e3) from min to max; what
// names the option in the message ("--block: 0 is out of range (1 to 65536)")
// and unit follows the range in it.
double parseNumber(const std::string& text, const std::string& what, double min, double max,
                   const std::string& unit = "");

// A frequency: 1000, 1k, 1.5kHz, 800Hz (units in any case, a blank before
// them allowed), in Hz from min to max.
double parseFrequency(const std::string& text, const std::string& what, double min, double max,
                      const std::string& unit = "Hz");

// A parameter value in the unit its label names: a frequency for "hz",
// otherwise a number, optionally followed by the label itself.
double parseValue(const std::string& text, const std::string& what, double min, double max,
                  const std::string& label);

// Decibels (-6, -6dB) and percentages (50, 50%, from 0 to 100).
double parseDecibels(const std::string& text, const std::string& what, double min, double max);
double parsePercent(const std::string& text, const std::string& what);

// What ends a count of samples in a time ("48000smp"). A bare "s" is refused
// as ambiguous: sox reads it as samples, most people as seconds.
inline constexpr const char* kSampleSuffix = "smp";

// A time as a frame position at rate: seconds (2.5), mm:ss.sss or
// hh:mm:ss.sss (1:02.5), or a sample count (48000smp). Not negative, and
// small enough that the position fits a frame count.
int64_t parseTime(const std::string& text, const std::string& what, int rate);

// The whole text as a whole number in decimal digits (leading zeros stay
// decimal), from min to max.
int64_t parseWhole(const std::string& text, const std::string& what, int64_t min, int64_t max,
                   const std::string& unit = "");

// "all", "none" (either in any case), or a number of at most 16 bits: decimal
// digits (leading zeros stay decimal, so 010 is ten), 0x and hexadecimal
// digits, or 0b and binary digits. Bit c enables channel c.
uint16_t parseChannelMask(const std::string& text);

// ---- Sample rates ----

// The unit keeps its cutoff 10 Hz below half the rate, so a rate below
// 2 x (10 + 10) Hz cannot hold even the lowest cutoff of 10 Hz, and at 20 Hz
// or less the cutoff it would design is 0 or below: the unit outputs silence.
inline constexpr int kMinRate = 40;
// 16 x 48 kHz, the fastest rate audio interfaces and file types use; a larger
// figure is a damaged header or a typo, and the unit's float design resolves
// its lowest cutoffs ever more coarsely there.
inline constexpr int kMaxRate = 768000;

// Refuses a rate outside kMinRate to kMaxRate, saying why; what names where
// it came from (an option, a file).
void checkSampleRate(int64_t rate, const std::string& what);
// A whole number of Hz in any frequency form (48000, 48k, 44.1kHz), checked
// as checkSampleRate does.
int parseSampleRate(const std::string& text, const std::string& what);

// ---- Parameter settings ----

// One parameter value as the user wrote it, resolved against a descriptor.
struct ParameterSetting {
  int index = 0;
  float value = 0.0f;
  std::string text; // "cutoff=1000", for messages and labels
};

// Finds a parameter by index ("0"), by its full name ("cutoff freq") or by
// the first word of its name ("cutoff"), ignoring case. Throws ToolError for
// an unknown or ambiguous name; option leads the message.
int findParameter(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const std::string& name,
                  const std::string& option);

// Parses "NAME=VALUE[,NAME=VALUE...]", resolves each name and refuses values
// outside the descriptor's range: the library stores whatever it is given, so
// this is the only place a typo such as cutoff=50000 is caught. option names
// where the text came from ("--set", "--curve") in messages.
std::vector<ParameterSetting> parseSettings(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                            const std::string& text, const std::string& option);

// ---- Timed changes ----

// Parameter changes at a frame position, applied between blocks: a change at
// frame f takes effect with the first block that starts at or after f.
struct TimedSettings {
  int64_t frame = 0;
  std::vector<ParameterSetting> settings;
  std::string text; // as given, for messages
};

// Parses "TIME:NAME=VALUE[,...]" texts (TIME as parseTime takes it) at the rate, sorted by time; changes
// at one time keep the order they were given in. A time is finite, not
// negative, and small enough that its frame position fits a frame count.
std::vector<TimedSettings> parseTimedChanges(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                             const std::vector<std::string>& texts, int rate);

} // namespace zolv::tool
