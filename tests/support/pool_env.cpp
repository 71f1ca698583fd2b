/*
 * Gives each pool test a fresh pool behind the global record and logs the callbacks the host would
 * receive. The log sits behind one mutex, and readers get a copy of it.
 */
#include "pool_env.h"

namespace pool_test {

namespace {

std::mutex& calls_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<HostCall>& calls() {
  static std::vector<HostCall> recorded;
  return recorded;
}

} // namespace

std::vector<HostCall> host_calls() {
  std::lock_guard<std::mutex> guard(calls_mutex());
  return calls();
}

void reset_host_calls() {
  std::lock_guard<std::mutex> guard(calls_mutex());
  calls().clear();
}

int record_host_call(int zero, int kind, uintptr_t first, uintptr_t second) {
  HostCall call{zero, kind, {}, first, second};
  // Only for this kind is the first value taken as the address of a text.
  if (kind == HOST_CALLBACK_ALLOC_FAILED && first != 0) {
    call.text = reinterpret_cast<const char*>(first);
  }
  std::lock_guard<std::mutex> guard(calls_mutex());
  calls().push_back(call);
  return 0;
}

GlobalState& global_record() {
  static GlobalState record{};
  return record;
}

void GlobalPoolTest::SetUp() {
  pool_ = new ZOLV::MemPool();
  GlobalState& record = global_record();
  record.memPool = pool_;
  record.hostCallback = record_host_call;
  record.memTypeMask = 0xFFFFFFFFu;
  record.timeBase = 0;
  ZOLV::gGlobal = &record;
  reset_host_calls();
}

void GlobalPoolTest::TearDown() {
  delete pool_;
  pool_ = nullptr;
  global_record().memPool = nullptr;
  // Cleared after the pool is deleted, so calls recorded during its destruction are dropped too.
  reset_host_calls();
}

} // namespace pool_test
