/*
 * Turns the text of command-line options into checked numbers, channel masks, sample rates,
 * parameter settings and timed changes, and throws ToolError naming the option when a text does
 * not fit. Decimal values share one path: trim, strip a unit, then checkedDecimal tests the
 * notation, scales the number and tests the range. Whole numbers and masks go through
 * accumulateDigits instead. parseSettings builds on findParameter and parseValue, with ranges and
 * labels from the effect's descriptor, and parseTimedChanges puts parseTime in front of it.
 * Nothing is kept between calls.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zolv::tool {

std::string lowerCase(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

namespace {

// A frame position beyond this would come too near the largest frame count
// once rounded; times are converted only after they are checked against it.
constexpr double kMaxFramePosition = 9.0e18;

// Removes blanks and tabs from both ends. A text of nothing else comes back empty, which
// checkedDecimal reports as a missing number.
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string formatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal notation and nothing else: an optional sign, digits with at most
// one point among them, an optional exponent. strtod alone would also take
// hexadecimal, "inf", "nan" and leading blanks.
bool isDecimal(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and a lone
  // sign fail.
  size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i) {
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    const size_t exponentStart = i;
    for (; i < text.size() && isDigit(text[i]); ++i) {
    }
    // An exponent needs a digit of its own: "1e" and "1e+" are refused here, where strtod would
    // read the 1 and leave the rest.
    if (i == exponentStart) {
      return false;
    }
  }
  // Leftover characters make the text invalid: "1.2.3" stops at the second point and fails here.
  return i == text.size();
}

// Only chooses the wording of an error, since isDecimal has already refused the text. "nan" is
// left out and gets the plain "is not a number".
bool namesNotFinite(const std::string& text) {
  std::string word = lowerCase(text);
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    word.erase(0, 1);
  }
  return word == "inf" || word == "infinity";
}

// Takes the limits as text, so that decimal, whole-number and hexadecimal ranges share one
// message. It does not return, so code after a call can rely on the value being in range.
[[noreturn]] void throwOutOfRange(const std::string& what, const std::string& text, const std::string& min,
                                  const std::string& max, const std::string& unit,
                                  const std::string& why = "") {
  throw ToolError(what + ": " + text + " is out of range (" + min + " to " + max +
                  (unit.empty() ? "" : " " + unit) + ")" + (why.empty() ? "" : ": " + why));
}

// The arithmetic behind this text: at 40 Hz, half the rate is 20 Hz and 10 Hz below that is 10 Hz,
// which just fits the lowest cutoff. At 20 Hz the same sum leaves 0.
const char* const kRateTooLow =
    "the unit keeps its cutoff 10 Hz below half the rate, so below 2 x (10 + 10) Hz even the lowest cutoff "
    "of 10 Hz does not fit, and at 20 Hz or less the unit outputs silence";
const char* const kRateTooHigh =
    "no audio interface or file type runs faster; a larger figure is a damaged header or a typo";

// Digits of one base (2, 10 or 16), accumulated up to limit; false on any
// other character, on no digit at all, or when the value passes limit.
bool accumulateDigits(const std::string& digits, unsigned base, uint64_t limit, uint64_t* value,
                      bool* tooBig) {
  *value = 0;
  *tooBig = false;
  if (digits.empty()) {
    return false;
  }
  for (char c : digits) {
    const int lower = std::tolower(static_cast<unsigned char>(c));
    unsigned digit = 0;
    if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      digit = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return false;
    }
    // Refuses a digit the base does not have, such as 2 in binary or a in decimal.
    if (digit >= base) {
      return false;
    }
    // Tests value * base + digit against limit without computing it, so the product cannot wrap.
    // With limit 65535 and base 10, 6553 followed by 5 passes, since 65530 / 10 is 6553; followed
    // by 6 it does not, since 65529 / 10 is 6552. The loop goes on after that, so a bad character
    // further on is still found.
    if (!*tooBig && *value > (limit - digit) / base) {
      *tooBig = true;
    }
    if (!*tooBig) {
      *value = *value * base + digit;
    }
  }
  // Also true when tooBig is set: the text is well formed, and the callers then report a range
  // error instead of a malformed number. The value is not meaningful in that case.
  return true;
}

} // namespace

// ---- Numbers ----

namespace {

// The number in numberText, checked; shown names it in messages (the whole
// text the user typed, unit and all) and hint follows "is not a number".
double checkedDecimal(const std::string& numberText, const std::string& shown, const std::string& what,
                      double min, double max, const std::string& unit, const std::string& hint = "",
                      double scale = 1.0) {
  // Tests shown rather than numberText: a unit alone, such as "Hz", leaves numberText empty but is
  // reported as not a number, with the text the user typed.
  if (shown.empty()) {
    throw ToolError(what + ": no number given");
  }
  if (!isDecimal(numberText)) {
    throw ToolError(what + ": \"" + shown + "\" is not " +
                    (namesNotFinite(numberText) ? "a finite number" : "a number") +
                    (hint.empty() ? "" : " (" + hint + ")"));
  }
  // Scaling comes before the range check, so min and max are in the base unit: "1.5k" with a scale
  // of 1000 is compared as 1500.
  const double value = std::strtod(numberText.c_str(), nullptr) * scale;
  // An overflow gives an infinity: out of range like any other large value.
  if (!(value >= min && value <= max)) {
    throwOutOfRange(what, shown, formatNumber(min), formatNumber(max), unit);
  }
  return value;
}

// Text without a unit at its end, compared in any case; true when it was
// there.
bool stripSuffix(std::string& text, const std::string& suffix) {
  // An empty suffix would match any text; a parameter without a label passes one, and nothing is
  // to be stripped then.
  if (suffix.empty() || text.size() < suffix.size() ||
      lowerCase(text.substr(text.size() - suffix.size())) != lowerCase(suffix)) {
    return false;
  }
  // Trims again so that a blank between number and unit, as in "5 kHz", does not reach isDecimal.
  // When the suffix is absent, text stays as it was.
  text = trim(text.substr(0, text.size() - suffix.size()));
  return true;
}

// Takes k, kHz or Hz off the end of a frequency; what the number left is to
// be multiplied by.
double stripFrequencyUnit(std::string& number) {
  // The longer unit is tried first, and "hz" only after both: taking "hz" off "1.5kHz" first would
  // leave "1.5k" and lose the factor of 1000.
  if (stripSuffix(number, "khz") || stripSuffix(number, "k")) {
    return 1000.0;
  }
  stripSuffix(number, "hz");
  return 1.0;
}

const char* const kFrequencyForms = "a frequency is written 1000, 1k, 1.5kHz or 800Hz";

} // namespace

// Takes the text as it is: no trimming and no unit, so a blank at either end is an error here,
// unlike in the parsers below.
double parseNumber(const std::string& text, const std::string& what, double min, double max,
                   const std::string& unit) {
  return checkedDecimal(text, text, what, min, max, unit);
}

double parseFrequency(const std::string& text, const std::string& what, double min, double max,
                      const std::string& unit) {
  const std::string shown = trim(text);
  std::string number = shown;
  const double scale = stripFrequencyUnit(number);
  return checkedDecimal(number, shown, what, min, max, unit, kFrequencyForms, scale);
}

double parseValue(const std::string& text, const std::string& what, double min, double max,
                  const std::string& label) {
  // A label of hertz in any case gets the frequency forms, so "1.5k" works for such a parameter.
  // Other labels are stripped as a plain suffix without scaling.
  if (lowerCase(label) == "hz") {
    return parseFrequency(text, what, min, max, label);
  }
  const std::string shown = trim(text);
  std::string number = shown;
  stripSuffix(number, label);
  return checkedDecimal(number, shown, what, min, max, label,
                        label.empty() ? "" : "write it plain or followed by " + label);
}

double parseDecibels(const std::string& text, const std::string& what, double min, double max) {
  const std::string shown = trim(text);
  std::string number = shown;
  stripSuffix(number, "db");
  return checkedDecimal(number, shown, what, min, max, "dB", "write -6 or -6dB");
}

// The result stays in percent, 0 to 100; it is not turned into a fraction.
double parsePercent(const std::string& text, const std::string& what) {
  const std::string shown = trim(text);
  std::string number = shown;
  stripSuffix(number, "%");
  return checkedDecimal(number, shown, what, 0.0, 100.0, "%", "write 50 or 50%");
}

// Returns a frame index, rounded to the nearest frame. The suffixes are tried in a fixed order:
// "ms" must come before "s", because "1500ms" ends in s too and would be refused as ambiguous.
int64_t parseTime(const std::string& text, const std::string& what, int rate) {
  const std::string shown = trim(text);
  const std::string range = "seconds at " + std::to_string(rate) + " Hz";
  // Whole seconds, rounded down, so that maxSeconds * rate stays within kMaxFramePosition and the
  // conversions to int64_t below cannot overflow.
  const double maxSeconds = std::floor(kMaxFramePosition / rate);
  std::string number = shown;
  if (stripSuffix(number, kSampleSuffix)) {
    return parseWhole(number, what, 0, static_cast<int64_t>(maxSeconds * rate), "samples");
  }
  if (stripSuffix(number, "ms")) {
    // Milliseconds, as ffmpeg writes them (1500ms).
    const double millis = checkedDecimal(number, shown, what, 0.0, maxSeconds * 1000.0, "ms",
                                         "write 1500ms, seconds (1.5), mm:ss.sss or a sample count (48000smp)");
    // For example, 1500ms at 48000 Hz is 1.5 s, frame 72000.
    return std::llround(millis / 1000.0 * rate);
  }
  if (stripSuffix(number, "s")) {
    throw ToolError(what + ": \"" + shown + "\" is ambiguous (sox reads a trailing s as samples): write " +
                    number + " for seconds or " + number + kSampleSuffix +
                    " for a count of samples (milliseconds are written 1500ms)");
  }
  // [[hh:]mm:]ss.sss: the parts before the seconds are whole numbers, and
  // the seconds after a colon stay below 60.
  double seconds = 0;
  // The last colon splits off the seconds; what stands before it is minutes, or hours and minutes.
  // "1:02:03.5" gives 1 hour, 2 minutes and 3.5 seconds, so 3723.5 s, which is frame 178728000 at
  // 48000 Hz.
  size_t colon = number.rfind(':');
  if (colon != std::string::npos) {
    const std::string front = number.substr(0, colon);
    const size_t hourColon = front.rfind(':');
    const int64_t minutes = parseWhole(front.substr(hourColon == std::string::npos ? 0 : hourColon + 1),
                                       what + " minutes", 0, 59999999);
    // A third colon ends up in the hours text, as in "1:2:3:4", and parseWhole refuses it there.
    const int64_t hours = hourColon == std::string::npos
                              ? 0
                              : parseWhole(front.substr(0, hourColon), what + " hours", 0, 999999);
    // Minutes are limited to 59 only when hours are given: "90:00" is an hour and a half, while
    // "1:90:00" is refused.
    if (hourColon != std::string::npos && minutes > 59) {
      throw ToolError(what + ": \"" + shown + "\" has " + std::to_string(minutes) +
                      " minutes; write 0 to 59");
    }
    seconds = static_cast<double>(hours * 3600 + minutes * 60);
    const double rest = checkedDecimal(number.substr(colon + 1), shown, what + " seconds", 0.0, 60.0, "",
                                       "write seconds (2.5), mm:ss.sss, milliseconds (2500ms) or a sample count (48000smp)");
    // checkedDecimal accepts its upper limit, so exactly 60 gets through and has to be caught
    // here.
    if (!(rest < 60.0)) {
      throw ToolError(what + ": \"" + shown + "\" has 60 seconds or more after a colon; write 0 to 59.999");
    }
    // The parts were checked one by one; at a high rate their sum can still pass the last allowed
    // position.
    if (!(seconds + rest <= maxSeconds)) {
      throwOutOfRange(what, shown, "0", formatNumber(maxSeconds), range);
    }
    return std::llround((seconds + rest) * rate);
  }
  const double total = checkedDecimal(number, shown, what, 0.0, maxSeconds, range,
                                      "write seconds (2.5), mm:ss.sss, milliseconds (2500ms) or a sample count "
                                      "(48000smp)");
  return std::llround(total * rate);
}

namespace {

// parseWhole, with the reasons that follow a value below min or above max.
int64_t parseWholeBecause(const std::string& text, const std::string& what, int64_t min, int64_t max,
                          const std::string& unit, const std::string& whyBelow, const std::string& whyAbove) {
  if (text.empty()) {
    throw ToolError(what + ": no number given");
  }
  const bool negative = text[0] == '-';
  // Only one sign is taken off, so "+-5" fails as a malformed number.
  const std::string digits = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  uint64_t magnitude = 0;
  bool tooBig = false;
  // With INT64_MAX as the limit, the magnitude can be cast and negated without overflow. The most
  // negative int64_t therefore counts as too big.
  if (!accumulateDigits(digits, 10, static_cast<uint64_t>(INT64_MAX), &magnitude, &tooBig)) {
    throw ToolError(what + ": \"" + text + "\" is not a whole number");
  }
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (tooBig || value < min || value > max) {
    throwOutOfRange(what, text, std::to_string(min), std::to_string(max), unit,
                    !tooBig && value < min ? whyBelow : whyAbove);
  }
  return value;
}

} // namespace

int64_t parseWhole(const std::string& text, const std::string& what, int64_t min, int64_t max,
                   const std::string& unit) {
  return parseWholeBecause(text, what, min, max, unit, "", "");
}

uint16_t parseChannelMask(const std::string& text) {
  const std::string word = lowerCase(text);
  if (word == "all") {
    return host::Unit::kAllChannels;
  }
  if (word == "none") {
    return 0;
  }
  unsigned base = 10;
  std::string digits = word;
  // Works on the lower-case copy, so "0X5" is accepted as well. A bare "0x" leaves no digits and
  // is refused below, and so is a sign. "0x5", "0b101" and "5" all give bits 0 and 2.
  if (word.rfind("0x", 0) == 0 || word.rfind("0b", 0) == 0) {
    base = word[1] == 'x' ? 16 : 2;
    digits = word.substr(2);
  }
  uint64_t value = 0;
  bool tooBig = false;
  // The limit of 0xFFFF means the cast to uint16_t at the end drops no bits.
  if (!accumulateDigits(digits, base, 0xFFFF, &value, &tooBig)) {
    throw ToolError("--mask: \"" + text +
                    "\" is not a mask: give all, none, or a 16-bit number, bit c for channel c, in decimal "
                    "(5), hexadecimal (0x5) or binary (0b101)");
  }
  if (tooBig) {
    throwOutOfRange("--mask", text, "0", "0xffff", "", "a 16-bit mask, bit c for channel c");
  }
  return static_cast<uint16_t>(value);
}

// ---- Sample rates ----

void checkSampleRate(int64_t rate, const std::string& what) {
  // Takes a 64-bit rate, so a caller can check a large number before narrowing it to int.
  if (rate < kMinRate || rate > kMaxRate) {
    throw ToolError(what + ": a sample rate of " + std::to_string(rate) + " Hz is out of range (" +
                    std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) +
                    " Hz): " + (rate < kMinRate ? kRateTooLow : kRateTooHigh));
  }
}

int parseSampleRate(const std::string& text, const std::string& what) {
  const std::string shown = trim(text);
  std::string number = shown;
  const double scale = stripFrequencyUnit(number);
  // Checked here, ahead of checkedDecimal, to show the forms a rate can take. An empty text is let
  // through, so that checkedDecimal reports it as missing.
  if (!shown.empty() && !isDecimal(number)) {
    throw ToolError(what + ": \"" + shown + "\" is not a whole number of Hz (write 48000, 48k or 44.1kHz)");
  }
  // The bounds are wide on purpose: they only stop infinities and absurd sizes, and leave the real
  // range to the check below, which can say why a rate is refused.
  const double hz = checkedDecimal(number, shown, what, -1e300, 1e300, "Hz", "", scale);
  // Applied after scaling, so "44.1kHz" passes as 44100, while "44100.5" is refused.
  if (hz != std::floor(hz)) {
    throw ToolError(what + ": \"" + trim(text) + "\" is not a whole number of Hz");
  }
  // Must come before the cast: converting a double that does not fit an int is undefined.
  if (hz < kMinRate || hz > kMaxRate) {
    throwOutOfRange(what, trim(text), std::to_string(kMinRate), std::to_string(kMaxRate), "Hz",
                    hz < kMinRate ? kRateTooLow : kRateTooHigh);
  }
  return static_cast<int>(hz);
}

// ---- Parameter settings ----

namespace {

// Lists index and quoted name of the parameters for error messages, or "none" for an effect
// without parameters.
std::string parameterNames(const ZOLV_DSP_DESCRIPTION_EX& descriptor) {
  std::string names;
  for (int i = 0; i < descriptor.paramCount; ++i) {
    names +=
        (i == 0 ? "" : ", ") + std::to_string(i) + " \"" + fieldText(descriptor.paramTable[i].name) + "\"";
  }
  return names.empty() ? "none" : names;
}

} // namespace

// Finds a parameter by index, by full name or by the first word of its name, ignoring case. For
// "low gain" and "low cut", "low cut" is found and "low" is ambiguous. It throws rather than
// return a negative index, so the result can be used on paramTable directly.
int findParameter(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const std::string& name,
                  const std::string& option) {
  const std::string wanted = lowerCase(trim(name));
  // Text made of digits alone is taken as an index and is not compared with the names. "-1" holds
  // a sign, so it is looked up as a name.
  if (!wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [](char c) { return isDigit(c); })) {
    // More than six digits count as out of range without being converted, which keeps the cast to
    // int below within range.
    const long index = wanted.size() <= 6 ? std::strtol(wanted.c_str(), nullptr, 10) : LONG_MAX;
    if (index >= descriptor.paramCount) {
      throw ToolError(option + ": no parameter " + wanted + ": the effect's parameters are " +
                      parameterNames(descriptor));
    }
    return static_cast<int>(index);
  }
  int found = -1;
  for (int i = 0; i < descriptor.paramCount; ++i) {
    const std::string full = lowerCase(fieldText(descriptor.paramTable[i].name));
    const std::string firstWord = full.substr(0, full.find(' '));
    // A full match ends the search at once, even if an earlier row matched by its first word. A
    // first-word match has to wait, since a later row may share the word.
    if (wanted == full) {
      return i;
    }
    if (wanted == firstWord) {
      if (found >= 0) {
        throw ToolError(option + ": parameter name \"" + name +
                        "\" is ambiguous: the effect's parameters are " + parameterNames(descriptor));
      }
      found = i;
    }
  }
  if (found < 0) {
    throw ToolError(option + ": unknown parameter \"" + name + "\": the effect's parameters are " +
                    parameterNames(descriptor));
  }
  return found;
}

std::vector<ParameterSetting> parseSettings(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                            const std::string& text, const std::string& option) {
  std::vector<ParameterSetting> settings;
  size_t start = 0;
  // The comparison includes the end of the text, so an empty text and a trailing comma, as in
  // "cutoff=1000,", each yield an empty item, which is refused below. After the last item start is
  // size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    const std::string item = trim(text.substr(start, comma - start));
    const size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw ToolError(option + ": \"" + item +
                      "\" is not a parameter setting: write NAME=VALUE, such as cutoff=1000");
    }
    const std::string name = trim(item.substr(0, equals));
    ParameterSetting setting;
    setting.index = findParameter(descriptor, name, option);
    setting.text = item;
    const ZOLV_DSP_PARAMDESC& row = descriptor.paramTable[setting.index];
    // The range and the unit come from the parameter's own row, and the value is checked before it
    // is narrowed to float.
    setting.value = static_cast<float>(parseValue(trim(item.substr(equals + 1)), option + " " + name, row.min,
                                                  row.max, fieldText(row.label)));
    // A parameter named twice is kept twice, in the order written.
    settings.push_back(setting);
    start = comma + 1;
  }
  return settings;
}

// ---- Timed changes ----

std::vector<TimedSettings> parseTimedChanges(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                             const std::vector<std::string>& texts, int rate) {
  std::vector<TimedSettings> changes;
  for (const std::string& text : texts) {
    // The time may hold colons of its own (1:02.5), the settings none: the
    // time ends at the last colon before the first equals sign.
    const size_t equals = text.find('=');
    // In "1:02.5:cutoff=200" the search runs back from the equals sign to the colon before
    // "cutoff", so the time is "1:02.5": 62.5 s, or frame 3000000 at 48000 Hz.
    const size_t colon = text.rfind(':', equals == std::string::npos ? std::string::npos : equals);
    if (colon == std::string::npos || equals == std::string::npos) {
      throw ToolError("--at: \"" + text +
                      "\" is not a timed change: write TIME:NAME=VALUE, such as 2.5:cutoff=200 or "
                      "1:02.5:cutoff=200");
    }
    const int64_t frame = parseTime(text.substr(0, colon), "--at " + text, rate);
    TimedSettings change;
    change.frame = frame;
    change.settings = parseSettings(descriptor, text.substr(colon + 1), "--at " + text);
    change.text = text;
    changes.push_back(std::move(change));
  }
  // The sort is stable, so changes on the same frame keep the order they were given in, even when
  // written differently, such as 2.5 and 2500ms.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const TimedSettings& a, const TimedSettings& b) { return a.frame < b.frame; });
  return changes;
}

} // namespace zolv::tool
