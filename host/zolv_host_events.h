// What the library reports through the global record's host callback: an
// allocation failed, a thread was created. Two receivers: a bounded,
// real-time safe one that every Engine installs unless told otherwise, and a
// full log for tests and for inspecting a plug-in.
#pragma once

#include "zolv_dsp.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zolv::host {

// ---- Bounded receiver ----

// Counts the reports per kind and keeps the size and call site of the last
// failed allocation. The library may report from any thread, also from one
// that runs audio, so the callback allocates nothing, takes no lock and makes
// no system call: relaxed atomic counters, and a fixed text slot written under
// a sequence counter. Process-wide, as the callback has no context argument.
class RealtimeHostEvents {
public:
  // Bytes kept of a failed allocation's call-site text, terminator included.
  static constexpr size_t kSiteBytes = 64;

  struct Counts {
    uint32_t allocationFailures = 0; // wraps after 2^32 reports
    uint32_t threadsCreated = 0;
    uint32_t otherReports = 0; // kinds this host does not know
    uintptr_t lastFailedSize = 0;
    // The last failed allocation's call site ("../src/zolv_memory (692)"), cut
    // to kSiteBytes - 1 characters; empty when none was recorded, or when
    // writers kept it changing while it was read.
    char lastFailedSite[kSiteBytes] = {};
  };

  static int callback(int zero, int kind, uintptr_t first, uintptr_t second);
  // A snapshot; allocates nothing either, so a product may read it anywhere.
  static Counts counts();
  // Clears the counters and the text, e.g. before a run that reports on its own.
  static void reset();
};

// ---- Full log ----

// One report as the library made it.
struct HostEvent {
  int kind;         // 1: an allocation failed; 2: a thread was created
  std::string text; // kind 1: the call site; kind 2: the thread's name
  uintptr_t value;  // kind 1: the size asked for; kind 2: the thread handle
};

// Records every report, texts copied, in a list that grows without bound and
// under a mutex: for tests and for `zolv-host info`, never for a product's
// audio. Install it with Engine(rate, &HostEventLog::callback).
class HostEventLog {
public:
  static HostEventLog& instance();
  static int callback(int zero, int kind, uintptr_t first, uintptr_t second);
  std::vector<HostEvent> events();
  void clear();

private:
  std::mutex mutex_;
  std::vector<HostEvent> events_;
};

} // namespace zolv::host
