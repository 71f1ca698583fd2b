/*
 * Answers the tests' questions about threads, semaphores, clock and files by asking Linux
 * directly. The probes keep no state between calls, and the thread probes take the layer's handle
 * as a pthread_t carried in a pointer.
 */
#include "os_probe.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

namespace zolv::test {

const char* const kPlatformName = "Linux";
const char* const kOsCallSiteFile = "../linux/src/zolv_os_misc";

bool semaphoreTryTake(ZOLV_OS_SEMAPHORE* semaphore) {
  return sem_trywait(semaphore) == 0;
}

// Valid once per thread, and only for one that is still joinable.
void joinThread(void* handle) {
  pthread_join(reinterpret_cast<pthread_t>(handle), nullptr);
}

bool threadWasLetGo(void* handle) {
  pthread_attr_t attributes;
  // Reads the attributes of the live thread, so the thread must still exist when this is asked.
  if (pthread_getattr_np(reinterpret_cast<pthread_t>(handle), &attributes) != 0) {
    return false;
  }
  int state = -1;
  pthread_attr_getdetachstate(&attributes, &state);
  pthread_attr_destroy(&attributes);
  return state == PTHREAD_CREATE_DETACHED;
}

std::string currentScheduling() {
  int policy = -1;
  sched_param parameters{};
  pthread_getschedparam(pthread_self(), &policy, &parameters);
  const char* name = policy == SCHED_FIFO ? "fifo" : policy == SCHED_OTHER ? "other" : "another policy";
  return std::string(name) + " " + std::to_string(parameters.sched_priority);
}

bool mayScheduleInRealTime() {
  int result = -1;
  // The trial runs on a throwaway thread, so the caller's own scheduling stays as it was. The
  // result is read after the join.
  std::thread probe([&] {
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
    result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
  });
  probe.join();
  return result == 0;
}

unsigned int currentThreadIdentifier() {
  return static_cast<unsigned int>(pthread_self());
}

ClockReading readLayerClock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return {static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec)};
}

size_t openHandleCount() {
  size_t count = 0;
  // The iterator's own descriptor is counted too; it adds the same to each call, so differences
  // between two counts hold.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool makeSparseFile(const std::string& path, uint64_t length) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_LARGEFILE, 0600);
  if (fd < 0) {
    return false;
  }
  // Lengthening a file this way writes no data, which leaves a hole instead of used blocks.
  const bool cut = ftruncate64(fd, static_cast<off64_t>(length)) == 0;
  close(fd);
  return cut;
}

unsigned long processIdentifier() {
  return static_cast<unsigned long>(getpid());
}

namespace {
// std::cos is overloaded; this wrapper gives the table one plain function to point to.
double systemCosine(double x) {
  return std::cos(x);
}
} // namespace

const SystemLibrary kSystemLibrary = {"libm.so.6", "cos", systemCosine};

} // namespace zolv::test
