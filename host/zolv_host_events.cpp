#include "zolv_host_events.h"

#include <atomic>

namespace zolv::host {

// ---- Bounded receiver ----

namespace {

constexpr size_t kSiteBytes = RealtimeHostEvents::kSiteBytes;
// A reader gives up on the text after this many changes under it; the counts
// are read whole anyway.
constexpr int kSiteReadTries = 4;

std::atomic<uint32_t> allocationFailures{0};
std::atomic<uint32_t> threadsCreated{0};
std::atomic<uint32_t> otherReports{0};

// The last failure's size and call site, consistent with each other: written
// only while siteSequence is odd, read again if it moved meanwhile. Each word
// of the slot is stored with release and loaded with acquire, so a reader
// that sees any new byte also sees the odd sequence before it (no fences:
// ThreadSanitizer does not model them).
std::atomic<uint32_t> siteSequence{0};
std::atomic<uintptr_t> failedSize{0};
std::atomic<char> failedSite[kSiteBytes];

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free,
              "the host callback must not fall back on a lock");

// Takes the slot when no other writer holds it. A writer that finds it taken
// drops its text rather than wait: the other one is as recent.
bool enterSite(uint32_t* sequence) {
  *sequence = siteSequence.load(std::memory_order_relaxed);
  if ((*sequence & 1) != 0 ||
      !siteSequence.compare_exchange_strong(*sequence, *sequence + 1, std::memory_order_relaxed)) {
    return false;
  }
  return true;
}

void storeSite(uintptr_t size, const char* text) {
  failedSize.store(size, std::memory_order_release);
  size_t i = 0;
  for (; text != nullptr && i + 1 < kSiteBytes && text[i] != '\0'; ++i) {
    failedSite[i].store(text[i], std::memory_order_release);
  }
  failedSite[i].store('\0', std::memory_order_release);
}

} // namespace

int RealtimeHostEvents::callback(int zero, int kind, uintptr_t first, uintptr_t second) {
  (void)zero;
  if (kind == HOST_CALLBACK_ALLOC_FAILED) {
    allocationFailures.fetch_add(1, std::memory_order_relaxed);
    uint32_t sequence;
    if (enterSite(&sequence)) {
      // The text lives in the reporting call's frame: copied, never kept.
      storeSite(second, reinterpret_cast<const char*>(first));
      siteSequence.store(sequence + 2, std::memory_order_release);
    }
  } else if (kind == HOST_CALLBACK_THREAD_CREATED) {
    threadsCreated.fetch_add(1, std::memory_order_relaxed);
  } else {
    otherReports.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

RealtimeHostEvents::Counts RealtimeHostEvents::counts() {
  Counts counts;
  counts.allocationFailures = allocationFailures.load(std::memory_order_relaxed);
  counts.threadsCreated = threadsCreated.load(std::memory_order_relaxed);
  counts.otherReports = otherReports.load(std::memory_order_relaxed);
  for (int attempt = 0; attempt < kSiteReadTries; ++attempt) {
    const uint32_t before = siteSequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      continue;
    }
    counts.lastFailedSize = failedSize.load(std::memory_order_acquire);
    for (size_t i = 0; i < kSiteBytes; ++i) {
      counts.lastFailedSite[i] = failedSite[i].load(std::memory_order_acquire);
      if (counts.lastFailedSite[i] == '\0') {
        break;
      }
    }
    if (siteSequence.load(std::memory_order_relaxed) == before) {
      return counts;
    }
  }
  counts.lastFailedSize = 0;
  counts.lastFailedSite[0] = '\0';
  return counts;
}

void RealtimeHostEvents::reset() {
  allocationFailures.store(0, std::memory_order_relaxed);
  threadsCreated.store(0, std::memory_order_relaxed);
  otherReports.store(0, std::memory_order_relaxed);
  uint32_t sequence;
  while (!enterSite(&sequence)) {
  }
  storeSite(0, "");
  siteSequence.store(sequence + 2, std::memory_order_release);
}

// ---- Full log ----

HostEventLog& HostEventLog::instance() {
  static HostEventLog log;
  return log;
}

int HostEventLog::callback(int zero, int kind, uintptr_t first, uintptr_t second) {
  (void)zero;
  HostEvent event{kind, {}, 0};
  if (kind == HOST_CALLBACK_ALLOC_FAILED) {
    event.text = first != 0 ? reinterpret_cast<const char*>(first) : "";
    event.value = second;
  } else if (kind == HOST_CALLBACK_THREAD_CREATED) {
    event.value = first;
    event.text = second != 0 ? reinterpret_cast<const char*>(second) : "";
  }
  HostEventLog& log = instance();
  std::lock_guard<std::mutex> hold(log.mutex_);
  log.events_.push_back(std::move(event));
  return 0;
}

std::vector<HostEvent> HostEventLog::events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

void HostEventLog::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.clear();
}

} // namespace zolv::host
