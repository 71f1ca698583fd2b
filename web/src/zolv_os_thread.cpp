// Semaphores and threads in WebAssembly without shared memory, under the
// platform layer's portable part (src/zolv_os_portable.cpp); the locks are
// linux/src/zolv_os_posix.cpp's. The module runs on one thread (a page's, or
// an audio worklet's), so a lock is never contended, a wait with nothing
// posted could never end, and no thread can be started.
#include "zolv_os_portable.h"

#include <climits>
#include <cstring>

#if ZOLV_WASM_LAYOUT
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == 24);
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == 16);
#endif

// The lines are those this layer has always reported; a semaphore's set-up
// cannot fail here.
const zolv::os::CallSites zolv::os::kCallSites = {
    "../web/src/zolv_os_thread",
    95,  // lock storage
    101, // lock storage released when the recursive type is refused
    101, // lock storage released when the mutex cannot be set up
    119, // lock storage released by Free
    146, // semaphore storage
    0,
    159, // semaphore storage released by Free
};

namespace {

// Without threads emscripten's semaphores are stubs that neither count nor
// wait, so the count lives in the semaphore's own storage.
int countOf(const ZOLV_OS_SEMAPHORE* semaphore) {
  int count;
  std::memcpy(&count, semaphore, sizeof count);
  return count;
}
void setCount(ZOLV_OS_SEMAPHORE* semaphore, int count) {
  std::memcpy(semaphore, &count, sizeof count);
}
static_assert(sizeof(ZOLV_OS_SEMAPHORE) >= sizeof(int));

} // namespace

// ---- Semaphores ----

bool zolv::os::initSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  std::memset(semaphore, 0, sizeof *semaphore);
  setCount(semaphore, 0);
  return true;
}

void zolv::os::destroySemaphore(ZOLV_OS_SEMAPHORE* /*semaphore*/) {}

// With one thread only a post made before the wait can end it: a wait on a
// count of 0 fails at once instead of hanging the page for good.
ZOLV_RESULT zolv::os::waitSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  const int count = countOf(semaphore);
  if (count <= 0) {
    return RESULT_NO_RESOURCES;
  }
  setCount(semaphore, count - 1);
  return RESULT_OK;
}

ZOLV_RESULT zolv::os::postSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  const int count = countOf(semaphore);
  if (count == INT_MAX) {
    return RESULT_NO_RESOURCES;
  }
  setCount(semaphore, count + 1);
  return RESULT_OK;
}

// ---- Threads ----

bool zolv::os::startThread(void* /*record*/, ZOLV_THREAD_PRIORITY /*priority*/, void** /*handle*/) {
  return false;
}

void zolv::os::releaseThread(void* /*handle*/) {}

// The one thread's identifier.
unsigned int zolv::os::currentThreadId() {
  return 1;
}
