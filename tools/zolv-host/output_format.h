// The type and sample depth of what process writes: the file type from OUT's
// name or --format, the depth from --bits or the input, and whether the
// samples are dithered on the way down.
#pragma once

#include <sndfile.h>

#include <string>

namespace zolv::tool {

// The depths a user can ask for; Vorbis is lossy and has none.
enum class Depth { Default, Pcm16, Pcm24, Pcm32, Float, Double, Vorbis };

// What the command line asks for, checked before any file is opened.
struct OutputRequest {
  int major = 0;          // SF_FORMAT_WAV, ...; 0: the input's type (OUT has no extension)
  bool rf64Named = false; // .rf64 or --format rf64: RF64 whatever the size
  Depth depth = Depth::Default;
  bool dither = true;
  bool stream = false; // OUT is standard output
  std::string depthReason = "as asked";
};

// Checks --format, --bits and OUT's name together; throws ToolError with the
// reason when the type is unknown or cannot hold the depth asked for.
OutputRequest checkOutputRequest(const std::string& out, const std::string& format, const std::string& bits,
                                 bool noDither);

// The extension that --format gives a batch's output names, or "" when
// --format is not given ("flac" for --format flac).
std::string extensionForFormat(const std::string& format);

// The output decided once the input is open.
struct OutputPlan {
  int format = 0;          // major | subtype, for libsndfile
  int bits = 0;            // 8 to 32 for whole-number samples, 0 for float, double and Vorbis
  bool dither = false;     // TPDF dither while quantising
  bool downgrade = false;  // RF64 that libsndfile writes as WAV when the data stays under 4 GiB
  std::string description; // "FLAC, 24-bit (the most FLAC holds; the input is float)"
};

OutputPlan planOutput(const OutputRequest& request, const SF_INFO& input);

// libsndfile's name of a file type ("WAV (Microsoft)"), for messages.
std::string typeName(int format);

} // namespace zolv::tool
