// The smallest engine a user writes against the installed headers: it loads
// the installed plug-in, fills in a unit base, creates the unit, sets the
// cutoff and filters an impulse. Exits 0 when the response is a low-pass's.
#include <zolv/zolv_dsp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

ZOLV_RESULT setParameter(ZOLV::DSPI* unit, int index, float value) {
  return unit->description.setParam(&unit->state, index, value);
}

const ZOLV::DSPIOps kOps = {&setParameter};

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLUGIN.so\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Entry = ZOLV_DSP_DESCRIPTION_EX* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(library, "ZOLVGetDSPDescriptionEx"));
  const ZOLV_DSP_DESCRIPTION_EX* descriptor = entry != nullptr ? entry() : nullptr;
  if (descriptor == nullptr || descriptor->instanceSize < sizeof(ZOLV::DSPI)) {
    std::fprintf(stderr, "no usable descriptor\n");
    return 1;
  }

  GlobalState global{};
  SystemState system{};
  system.sampleRate = 48000;
  void* memory = std::aligned_alloc(16, (descriptor->instanceSize + 15) / 16 * 16);
  std::memset(memory, 0, descriptor->instanceSize);
  auto* unit = static_cast<ZOLV::DSPI*>(memory);
  unit->ops = &kOps;
  unit->systemState = &system;
  unit->globalState = &global;
  unit->state.channelMask = 0xFFFF;
  unit->description = *descriptor;

  float in[4800] = {1.0f};
  float out[4800];
  if (descriptor->create(&unit->state) != RESULT_OK ||
      descriptor->setParam(&unit->state, 0, 1000.0f) != RESULT_OK ||
      descriptor->read(&unit->state, in, out, 4800, 1, 1) != RESULT_OK) {
    std::fprintf(stderr, "the unit refused to run\n");
    return 1;
  }
  // A low-pass passes DC: the impulse response sums to about 1.
  double sum = 0.0;
  for (float sample : out) {
    sum += sample;
  }
  std::printf("%.32s version %u: impulse response sums to %.4f\n", descriptor->name, descriptor->version,
              sum);
  std::free(memory);
  dlclose(library);
  return std::fabs(sum - 1.0) < 1e-3 ? 0 : 1;
}
