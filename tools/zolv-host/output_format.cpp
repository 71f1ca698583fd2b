/*
 * Decides the file type, sample depth and dithering of an output in two steps. checkOutputRequest
 * works from the command-line text alone, so a wrong option fails before the input's properties
 * are needed, and it leaves a type of 0 or Depth::Default where the input must decide. planOutput
 * then takes that request with the input's SF_INFO, fills the gaps, repeats the checks with the
 * real rate and channel count, and returns the libsndfile format with a description for the user.
 * Both ask libsndfile itself, through sf_format_check, which combinations exist; user mistakes and
 * impossible combinations end in a ToolError.
 */
#include "output_format.h"

#include "audio_file.h"
#include "options.h"
#include "tool_error.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>

namespace zolv::tool {

namespace {

struct TypeName {
  const char* word; // an extension and a --format value
  // For Opus and MP3 this holds the codec's subtype bits as well as the file type, so it must not
  // be combined with another subtype.
  int major;
};

// Lossy types whose major format holds several codecs stand apart: Opus is
// an Ogg file, MP3 an MPEG one.
constexpr int kOpusType = SF_FORMAT_OGG | SF_FORMAT_OPUS;
constexpr int kMp3Type = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// A new type needs the array size raised, and the lists of names in kTypeList and in
// checkOutputRequest's extension message extended by hand.
constexpr std::array<TypeName, 13> kTypes{{{"wav", SF_FORMAT_WAV},
                                           {"flac", SF_FORMAT_FLAC},
                                           {"aiff", SF_FORMAT_AIFF},
                                           {"aif", SF_FORMAT_AIFF},
                                           {"au", SF_FORMAT_AU},
                                           {"snd", SF_FORMAT_AU},
                                           {"ogg", SF_FORMAT_OGG},
                                           {"oga", SF_FORMAT_OGG},
                                           {"caf", SF_FORMAT_CAF},
                                           {"w64", SF_FORMAT_W64},
                                           {"rf64", SF_FORMAT_RF64},
                                           {"opus", kOpusType},
                                           {"mp3", kMp3Type}}};

const char* const kTypeList = "wav, flac, aiff (aif), au, ogg, opus, mp3, caf, w64 or rf64";

// WAV's 32-bit lengths end at 4 GiB; a file whose data may come near that
// goes out as RF64, with room left for the header.
constexpr int64_t kWavDataLimit = 0xFFFFFFFFLL - (1 << 20);

// The match is exact, so callers pass the word in lower case. Unknown words give -1 rather than 0,
// because 0 in a request's major means "use the input's type".
int majorOf(const std::string& word) {
  for (const TypeName& type : kTypes) {
    if (word == type.word) {
      return type.major;
    }
  }
  return word == "vorbis" ? SF_FORMAT_OGG : -1;
}

// An empty text means --bits was not given and leaves the choice to the output type and the input.
// The message quotes the text as typed, not its lower-case form.
Depth parseDepth(const std::string& bits) {
  const std::string word = lowerCase(bits);
  if (word.empty()) {
    return Depth::Default;
  }
  if (word == "16") {
    return Depth::Pcm16;
  }
  if (word == "24") {
    return Depth::Pcm24;
  }
  if (word == "32") {
    return Depth::Pcm32;
  }
  if (word == "float") {
    return Depth::Float;
  }
  if (word == "double") {
    return Depth::Double;
  }
  throw ToolError("--bits: \"" + bits +
                  "\" is not a sample depth: give 16, 24 or 32 (whole-number samples), float or double");
}

// Default has no subtype and gives 0, so planOutput settles on a real depth before it builds a
// format from this.
int subtypeOf(Depth depth) {
  switch (depth) {
  case Depth::Pcm16:
    return SF_FORMAT_PCM_16;
  case Depth::Pcm24:
    return SF_FORMAT_PCM_24;
  case Depth::Pcm32:
    return SF_FORMAT_PCM_32;
  case Depth::Float:
    return SF_FORMAT_FLOAT;
  case Depth::Double:
    return SF_FORMAT_DOUBLE;
  case Depth::Vorbis:
    return SF_FORMAT_VORBIS;
  case Depth::Default:
    break;
  }
  return 0;
}

const char* depthName(Depth depth) {
  switch (depth) {
  case Depth::Pcm16:
    return "16-bit";
  case Depth::Pcm24:
    return "24-bit";
  case Depth::Pcm32:
    return "32-bit";
  case Depth::Float:
    return "32-bit float";
  case Depth::Double:
    return "64-bit float";
  case Depth::Vorbis:
    return "Vorbis";
  case Depth::Default:
    break;
  }
  return "";
}

// Whether libsndfile can write this type and depth together. The default 48 kHz stereo stands in
// while the input is still unknown; planOutput passes the real figures, which can turn a yes into
// a no.
bool holds(int major, Depth depth, int rate = 48000, int channels = 2) {
  SF_INFO probe{};
  probe.samplerate = rate;
  probe.channels = channels;
  probe.format = major | subtypeOf(depth);
  return sf_format_check(&probe) != 0;
}

// The depth of the input's samples, as one of those the user can ask for.
Depth depthOf(int format) {
  // The mask drops the file type, so the same encoding gives the same depth in any container.
  switch (format & SF_FORMAT_SUBMASK) {
  case SF_FORMAT_PCM_24:
  case SF_FORMAT_DWVW_24:
    return Depth::Pcm24;
  case SF_FORMAT_PCM_32:
    return Depth::Pcm32;
  case SF_FORMAT_FLOAT:
    return Depth::Float;
  case SF_FORMAT_DOUBLE:
    return Depth::Double;
  case SF_FORMAT_VORBIS:
  case SF_FORMAT_OPUS:
  case SF_FORMAT_MPEG_LAYER_I:
  case SF_FORMAT_MPEG_LAYER_II:
  case SF_FORMAT_MPEG_LAYER_III:
    // Lossy samples decode to floats; they have no whole-number depth.
    return Depth::Float;
  // Whatever is not listed above, such as 8-bit PCM or u-law, is treated as 16-bit.
  default:
    return Depth::Pcm16;
  }
}

// Meant only for the three lossy types: any value other than Opus or MP3 is called Ogg Vorbis.
const char* lossyName(int type) {
  return type == kOpusType ? "Opus" : type == kMp3Type ? "MP3" : "Ogg Vorbis";
}

} // namespace

// The mask removes the codec, so Opus would come out under Ogg's name here; messages about lossy
// types use lossyName instead.
std::string typeName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
    return "this file type";
  }
  return info.name;
}

OutputRequest checkOutputRequest(const std::string& out, const std::string& format, const std::string& bits,
                                 bool noDither) {
  OutputRequest request;
  request.stream = out == kStandardStream;
  request.dither = !noDither;
  request.depth = parseDepth(bits);
  std::string word = lowerCase(format);
  if (word.empty()) {
    const std::string extension = std::filesystem::path(out).extension().string();
    // The extension comes with its dot, which substr drops. A name ending in a bare dot leaves an
    // empty word and so counts as having no extension.
    word = extension.empty() ? "" : lowerCase(extension.substr(1));
    if (!word.empty() && majorOf(word) < 0 && word != "vorbis") {
      throw ToolError("OUT " + out + ": no file type is known by ." + word + "; name it ." +
                      "wav, .flac, .aiff, .au, .ogg, .opus, .mp3, .caf, .w64 or .rf64, or give --format");
    }
  } else if (majorOf(word) < 0) {
    throw ToolError("--format: \"" + format + "\" is not a file type: give " + kTypeList);
  }
  // Standard output has no name: WAV, unless --format says otherwise.
  request.major = request.stream && format.empty() ? SF_FORMAT_WAV : (word.empty() ? 0 : majorOf(word));
  request.rf64Named = request.major == SF_FORMAT_RF64;
  // Depth::Vorbis marks all three lossy types here, not Vorbis alone, and keeps the later depth
  // choices from applying to them.
  if (request.major == SF_FORMAT_OGG || request.major == kOpusType || request.major == kMp3Type) {
    if (request.depth != Depth::Default) {
      throw ToolError("--bits " + bits + ": " + lossyName(request.major) +
                      " is lossy and has no sample depth; leave --bits out");
    }
    request.depth = Depth::Vorbis;
  } else if (request.major != 0 && request.depth != Depth::Default && !holds(request.major, request.depth)) {
    // Reached, for example, by --format flac with --bits float. With no type known yet (major 0)
    // the test is skipped, and planOutput makes it once the input supplies the type.
    throw ToolError(
        "--bits " + bits + ": " + typeName(request.major) + " cannot hold " + depthName(request.depth) +
        " samples" +
        (request.major == SF_FORMAT_FLAC ? " (FLAC holds whole-number samples of at most 24 bits)" : ""));
  }
  // A type that cannot hold float, such as FLAC, keeps Depth::Default, so planOutput fits its
  // depth to the input instead.
  if (request.stream && request.depth == Depth::Default && holds(request.major, Depth::Float)) {
    request.depth = Depth::Float;
    request.depthReason = "standard output's default";
  }
  return request;
}

// The word is not checked here; only "vorbis" differs from its extension.
std::string extensionForFormat(const std::string& format) {
  const std::string word = lowerCase(format);
  return word == "vorbis" ? "ogg" : word;
}

namespace {

// The depth closest below the one wanted that the type holds, with the
// reason for the choice.
Depth fitDepth(int major, Depth wanted, const SF_INFO& input, std::string* why) {
  // Ordered from most to least, and the search starts at the wanted depth, so the result is never
  // deeper than the input. A float input to FLAC tries Float, then Pcm32, and stops at Pcm24, with
  // a reason that names both the limit and the input's depth.
  constexpr std::array<Depth, 5> kOrder{Depth::Double, Depth::Float, Depth::Pcm32, Depth::Pcm24,
                                        Depth::Pcm16};
  const auto start = std::find(kOrder.begin(), kOrder.end(), wanted);
  for (auto it = start; it != kOrder.end(); ++it) {
    if (holds(major, *it, input.samplerate, input.channels)) {
      *why = it == start
                 ? "the input's depth"
                 : std::string("the most ") + typeName(major) + " holds; the input is " + depthName(wanted);
      return *it;
    }
  }
  throw ToolError(typeName(major) + " cannot hold the samples of this input; give --bits or another type");
}

} // namespace

OutputPlan planOutput(const OutputRequest& request, const SF_INFO& input) {
  OutputPlan plan;
  int major = request.major != 0 ? request.major : (input.format & SF_FORMAT_TYPEMASK);
  Depth depth = request.depth;
  std::string why = request.depthReason;
  const bool lossy = major == SF_FORMAT_OGG || major == kOpusType || major == kMp3Type;
  if (lossy) {
    // A type taken from the input has not been through the lossy branch of checkOutputRequest, so
    // the depth is set here too.
    depth = Depth::Vorbis;
    SF_INFO probe{};
    probe.samplerate = input.samplerate;
    probe.channels = input.channels;
    // A bare Ogg type names no codec and needs the Vorbis subtype added; the Opus and MP3 values
    // already carry theirs.
    probe.format = major == SF_FORMAT_OGG ? SF_FORMAT_OGG | SF_FORMAT_VORBIS : major;
    const int rate = input.samplerate;
    const bool opusRate = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    const bool mp3Layout = input.channels <= 2 && rate >= 8000 && rate <= 48000;
    if (!sf_format_check(&probe) || (major == kOpusType && !opusRate) || (major == kMp3Type && !mp3Layout)) {
      throw ToolError(std::string(lossyName(major)) + " cannot hold " + std::to_string(input.channels) +
                      " channels at " + std::to_string(input.samplerate) + " Hz" +
                      (major == kOpusType ? " (Opus takes 8, 12, 16, 24 or 48 kHz: resample first, e.g. "
                                            "sox IN -r 48k OUT, or write .ogg)"
                                          : major == kMp3Type ? " (MP3 takes at most 2 channels at 8 to 48 kHz: "
                                                                "write .ogg or .flac)"
                                                              : ""));
    }
  } else if (depth != Depth::Default && !holds(major, depth, input.samplerate, input.channels)) {
    // An asked-for depth is refused rather than lowered; only Depth::Default goes through
    // fitDepth.
    throw ToolError(typeName(major) + " cannot hold " + depthName(depth) + " samples; give another --bits");
  }
  if (depth == Depth::Default) {
    depth = fitDepth(major, depthOf(input.format), input, &why);
  } else if (depth == Depth::Vorbis) {
    why = "lossy";
  }
  // 0 tells OutputStage to write floats without quantising.
  plan.bits = depth == Depth::Pcm16 ? 16 : depth == Depth::Pcm24 ? 24 : depth == Depth::Pcm32 ? 32 : 0;
  // Of the depths possible here, only 16-bit is dithered.
  plan.dither = request.dither && plan.bits != 0 && plan.bits <= 16;
  if (major == SF_FORMAT_WAV) {
    const int64_t bytes = depth == Depth::Double  ? 8
                          : depth == Depth::Pcm16 ? 2
                          : depth == Depth::Pcm24 ? 3
                                                  : 4;
    const bool unknown = input.frames <= 0 || input.frames == SF_COUNT_MAX;
    // Comparing against a quotient avoids overflow in frames times bytes. For 16-bit stereo a
    // frame is 4 bytes, so the limit is 1073479679 frames, a little over 6 hours at 48 kHz. An
    // unknown length counts as too long, since it may grow past the limit. The channel count
    // cannot be 0 here, because sf_format_check has already accepted it.
    if (unknown || input.frames > kWavDataLimit / (bytes * input.channels)) {
      major = SF_FORMAT_RF64;
      plan.downgrade = true;
    }
  }
  // Lossy types skip subtypeOf: adding the Vorbis subtype to Opus or MP3 would corrupt the codec
  // bits they already hold.
  plan.format = lossy ? (major == SF_FORMAT_OGG ? SF_FORMAT_OGG | SF_FORMAT_VORBIS : major) : major | subtypeOf(depth);
  if (lossy) {
    plan.description = std::string(lossyName(major)) + " (lossy)";
    return plan;
  }
  plan.description = typeName(major) + (plan.downgrade ? " (WAV when under 4 GiB)" : "") + ", " +
                     depthName(depth) + " (" + why + ")" + (plan.dither ? ", TPDF dither" : "");
  return plan;
}

} // namespace zolv::tool
