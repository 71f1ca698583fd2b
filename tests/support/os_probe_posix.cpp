// The probes of the POSIX platforms, Linux and WebAssembly, whose locks are
// POSIX mutexes on both. (The WebAssembly module has one thread, so only a
// build with threads would call them.)
#include "os_probe.h"

#include <pthread.h>

#include <thread>

namespace zolv::test {

bool lockIsFreeElsewhere(ZOLV_OS_CRITICALSECTION* lock) {
  int result = -1;
  std::thread probe([&] {
    result = pthread_mutex_trylock(lock);
    if (result == 0) {
      pthread_mutex_unlock(lock);
    }
  });
  probe.join();
  return result == 0;
}

} // namespace zolv::test
