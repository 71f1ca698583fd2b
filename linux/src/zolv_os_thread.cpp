// Linux semaphores and threads on POSIX threads, under the platform layer's
// portable part (src/zolv_os_portable.cpp); the locks are in zolv_os_posix.cpp.
#include "zolv_os_portable.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cerrno>

#if ZOLV_PRODUCT_LAYOUT
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == 24);
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == 16);
#endif

const zolv::os::CallSites zolv::os::kCallSites = {
    "../linux/src/zolv_os_misc",
    473, // lock storage
    487, // lock storage released when the recursive type is refused
    498, // lock storage released when the mutex cannot be set up
    567, // lock storage released by Free
    666, // semaphore storage
    674, // semaphore storage released when it cannot be set up
    699, // semaphore storage released by Free
};

namespace {

// The engine's start routines return unsigned; POSIX wants void*.
void* threadTrampoline(void* record) {
  zolv::os::runThreadStart(record);
  return nullptr;
}

void schedulingFor(ZOLV_THREAD_PRIORITY priority, int* policy, int* schedPriority) {
  *policy = SCHED_OTHER;
  *schedPriority = 0;
  switch (priority) {
  case 1:
    *policy = SCHED_FIFO;
    *schedPriority = 90;
    break;
  case 2:
    *policy = SCHED_FIFO;
    *schedPriority = 94;
    break;
  case 3:
    *policy = SCHED_FIFO;
    *schedPriority = 99;
    break;
  default:
    break;
  }
}

} // namespace

// ---- Semaphores ----

bool zolv::os::initSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  return sem_init(semaphore, 0, 0) >= 0;
}

void zolv::os::destroySemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  sem_destroy(semaphore);
}

ZOLV_RESULT zolv::os::waitSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  // A signal handler that runs meanwhile ends the platform wait early; the
  // caller waits for a post, so the wait goes on.
  int result = 0;
  do {
    result = sem_wait(semaphore);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? RESULT_NO_RESOURCES : RESULT_OK;
}

ZOLV_RESULT zolv::os::postSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  return sem_post(semaphore) < 0 ? RESULT_NO_RESOURCES : RESULT_OK;
}

// ---- Threads ----

bool zolv::os::startThread(void* record, ZOLV_THREAD_PRIORITY priority, void** handle) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, threadTrampoline, record) != 0) {
    return false;
  }
  int policy = SCHED_OTHER;
  sched_param parameters{};
  schedulingFor(priority, &policy, &parameters.sched_priority);
  // Without the right to real-time scheduling the thread keeps ordinary priority.
  pthread_setschedparam(thread, policy, &parameters);
  *handle = reinterpret_cast<void*>(thread);
  return true;
}

// The handle's word is the thread's identifier: detaching is letting go of it.
void zolv::os::releaseThread(void* handle) {
  pthread_detach(*static_cast<pthread_t*>(handle));
}

// The pool's slot table holds 32-bit identifiers; on wider platforms the low
// word of the thread's identifier stands for it.
unsigned int zolv::os::currentThreadId() {
  return static_cast<unsigned int>(pthread_self());
}
