#include "commands.h"
#include "support.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

namespace zolv::tool {

namespace {

void printHostEvents(const std::vector<host::HostEvent>& events) {
  if (events.empty()) {
    std::printf("Host events:   none\n");
    return;
  }
  std::printf("Host events:   %zu\n", events.size());
  for (const host::HostEvent& event : events) {
    if (event.kind == HOST_CALLBACK_ALLOC_FAILED) {
      std::printf("  allocation failed at %s, %ju bytes asked for\n", event.text.c_str(),
                  static_cast<uintmax_t>(event.value));
    } else if (event.kind == HOST_CALLBACK_THREAD_CREATED) {
      std::printf("  thread created: %s\n", event.text.c_str());
    } else {
      std::printf("  report of kind %d\n", event.kind);
    }
  }
}

// Creates a unit with the engine's global pool, runs a second of silence
// through it and reports the unit's memory, the pool's statistics and what
// the library reported to the host meanwhile.
void reportPoolAfterARun(const host::Plugin& plugin, size_t poolRegion) {
  constexpr int kRate = 48000, CHANNELS = 2;
  constexpr unsigned int kBlock = 1024;
  // The full log, texts and all: this is an inspection, not a product's run.
  host::HostEventLog::instance().clear();
  host::Engine engine(kRate, &host::HostEventLog::callback);
  // An effect need not carry the engine's support code; one without the pool
  // runs without it, as in an adapter.
  std::unique_ptr<host::GlobalPool> pool;
  if (host::GlobalPool::exportedBy(plugin)) {
    pool = createGlobalPool(plugin, engine, poolRegion);
  } else if (poolRegion != 0) {
    throw ToolError("--pool-region " + std::to_string(poolRegion) + ": " + plugin.path() +
                    " does not export the memory pool");
  }
  std::unique_ptr<host::Unit> unit = createUnit(engine, plugin, {}, host::Unit::kAllChannels);
  std::vector<float> frames(kBlock * CHANNELS, 0.0f), scratch;
  for (unsigned int done = 0; done < kRate; done += kBlock) {
    readBlock(*unit, frames.data(), kBlock, CHANNELS, scratch);
  }
  std::printf("After a run:   one second of stereo silence at %d Hz; ", kRate);
  if (unit->reportsMemory()) {
    // A tracker is 48 counters and nothing else; the host keeps its own.
    unsigned int counters[ZOLV::MEMORY_CATEGORY_COUNT] = {};
    static_assert(sizeof counters == sizeof(ZOLV::MemoryTracker));
    unit->memoryUsed(reinterpret_cast<ZOLV::MemoryTracker*>(counters));
    std::printf("the unit reports %u bytes\n", counters[ZOLV::MEMORY_CATEGORY_UNIT]);
  } else {
    std::printf("the plug-in reports no memory use (no memory-used callback)\n");
  }
  if (pool) {
    std::fputs(pool->describe().c_str(), stdout);
  } else {
    std::printf("Global pool:   none (the plug-in does not export the memory pool)\n");
  }
  printHostEvents(host::HostEventLog::instance().events());
}

int runInfo(const std::string& pluginPath, const std::string& poolText) {
  // The pool takes its region's size as an int.
  const size_t poolRegion =
      poolText.empty() ? 0 : static_cast<size_t>(parseWhole(poolText, "--pool-region", 1, INT_MAX, "bytes"));
  std::string error;
  // Open checks the descriptor: every field read below is sound.
  std::unique_ptr<host::Plugin> plugin = host::Plugin::open(pluginPath, &error);
  if (!plugin) {
    std::cerr << "zolv-host: " << error << "\n";
    return 1;
  }
  const ZOLV_DSP_DESCRIPTION_EX* d = plugin->descriptor();
  std::printf("Plug-in:       %s\n", pluginPath.c_str());
  std::printf("Effect:        %s\n", fieldText(d->name).c_str());
  std::printf("Version:       %u.%u.%u (0x%08x)\n", (d->version >> 16) & 0xFFFF, (d->version >> 8) & 0xFF,
              d->version & 0xFF, d->version);
  std::printf("Type code:     %d\n", d->typeCode);
  std::printf("Instance size: %u bytes\n", d->instanceSize);
  std::printf("Callbacks:     create %s, read %s, set-parameter %s, get-parameter %s, memory-used %s\n",
              d->create ? "yes" : "no", d->read ? "yes" : "no", d->setParam ? "yes" : "no",
              d->getParam ? "yes" : "no", d->memoryUsed ? "yes" : "no");
  std::printf("Parameters:    %d\n", d->paramCount);
  for (int i = 0; i < d->paramCount; ++i) {
    const ZOLV_DSP_PARAMDESC& p = d->paramTable[i];
    const std::string label = fieldText(p.label);
    // The tool's own line says hertz as SI writes it; the label and the
    // description are the effect's own texts, shown as it gives them.
    std::string unit = label;
    if (unit == "hz" || unit == "HZ") {
      unit = "Hz";
    }
    std::printf("  [%d] %-16s range %g to %g%s%s, default %g%s%s\n", i, fieldText(p.name).c_str(),
                static_cast<double>(p.min), static_cast<double>(p.max), unit.empty() ? "" : " ", unit.c_str(),
                static_cast<double>(p.defaultValue), label.empty() ? "" : ", label ", label.c_str());
    std::printf("      the effect's own text: \"%s\"\n", p.description != nullptr ? p.description : "");
  }
  reportPoolAfterARun(*plugin, poolRegion);
  return 0;
}

} // namespace

void addInfoCommand(CLI::App& app, int* status) {
  struct Options {
    std::string plugin;
    std::string pluginOption;
    std::string poolRegion;
  };
  auto options = std::make_shared<Options>();
  CLI::App* info = app.add_subcommand(
      "info", "Print an effect plug-in's descriptor and parameters, and the global pool after a short run");
  addPluginOptions(*info, options->plugin, options->pluginOption);
  info->add_option(
      "--pool-region", options->poolRegion,
      "Serve the engine's global pool from a region of 1 to 2147483647 bytes instead of the heap");
  info->callback([options, status] {
    *status = runInfo(choosePlugin(options->pluginOption, options->plugin), options->poolRegion);
  });
}

} // namespace zolv::tool
