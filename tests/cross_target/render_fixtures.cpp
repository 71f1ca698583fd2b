// Renders the cross-target fixtures with the effect of this build, as an
// engine would run it, into a folder: see render_fixtures.h.
//
//   zolv-render-fixtures [PLUGIN.so] OUT_DIR
#include "render_fixtures.h"

#include "zolv_dsp_lowpass.h"
#include "zolv_host.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using zolv::cross::writeFloats;

// Each fixture gets a fresh engine and unit, so no filter state carries over from one to the next.
// Its input goes through block by block, with both parameters set before each read, and the
// samples and per-block design values are written once the whole fixture has run. Returns 2 for a
// wrong argument count and 1 at the first failure, which ends the run.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: zolv-render-fixtures [PLUGIN.so] OUT_DIR\n");
    return 2;
  }
  const std::string pluginPath = argc == 3 ? argv[1] : ZOLV_PLUGIN_PATH;
  const std::string outDir = argv[argc - 1];
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (ec) {
    std::fprintf(stderr, "zolv-render-fixtures: cannot make %s: %s\n", outDir.c_str(), ec.message().c_str());
    return 1;
  }
  std::string error;
  const auto plugin = zolv::host::Plugin::open(pluginPath, &error);
  if (!plugin) {
    std::fprintf(stderr, "zolv-render-fixtures: %s\n", error.c_str());
    return 1;
  }

  std::ofstream list(outDir + "/fixtures.txt", std::ios::trunc);
  for (const zolv::cross::Fixture& f : zolv::cross::fixtures()) {
    zolv::host::Engine engine(f.rate);
    zolv::host::Unit unit(engine, *plugin);
    if (unit.create() != RESULT_OK) {
      std::fprintf(stderr, "zolv-render-fixtures: %s: create failed\n", f.name.c_str());
      return 1;
    }
    const std::vector<float> in = zolv::cross::input(f);
    std::vector<float> out(in.size());
    std::vector<float> design;
    const unsigned int block = zolv::cross::blockOf(f);
    const unsigned int frames = zolv::cross::framesOf(f);
    // Every read asks for a full block, the last one included, so in and out must hold whole
    // blocks: 1000 frames in blocks of 512 would touch frames up to 1023.
    for (unsigned int start = 0, b = 0; start < frames; start += block, ++b) {
      const zolv::cross::Setting s = zolv::cross::settingAt(f, b);
      unit.setParameter(ZOLV::LOWPASS_PARAM_CUTOFF, s.cutoff);
      unit.setParameter(ZOLV::LOWPASS_PARAM_RESONANCE, s.resonance);
      // Frames to floats: with 2 channels, frame 512 starts at float 1024.
      const size_t at = size_t(start) * f.channels;
      unit.read(in.data() + at, out.data() + at, block, f.channels);
      const ZOLV::DSPLowPass& fields = *unit.as<ZOLV::DSPLowPass>();
      // One row per block: the tangent, computed here with this build's tanf, then the gain and
      // coefficients the unit holds after the read.
      design.push_back(tanf(zolv::cross::tangentArgument(s.cutoff, f.rate)));
      design.push_back(fields.gain);
      for (const auto& section : fields.coef) {
        design.insert(design.end(), std::begin(section), std::end(section));
      }
    }
    if (!writeFloats(outDir + "/" + f.name + ".samples", out) ||
        !writeFloats(outDir + "/" + f.name + ".design", design)) {
      std::fprintf(stderr, "zolv-render-fixtures: cannot write %s into %s\n", f.name.c_str(), outDir.c_str());
      return 1;
    }
    // Listed only after both files are written, so a run that stops early names no incomplete
    // fixture.
    list << f.name << "\n";
  }
  // Closing flushes the buffered names, so a late write error still reaches the exit code.
  list.close();
  return list ? 0 : 1;
}
