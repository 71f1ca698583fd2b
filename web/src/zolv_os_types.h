// Storage of the platform layer's objects in WebAssembly: emscripten's POSIX types,
// whose storage the single-threaded layer uses as it needs.
#pragma once

#include <pthread.h>
#include <semaphore.h>

using ZOLV_OS_CRITICALSECTION = pthread_mutex_t; // a recursive mutex
using ZOLV_OS_SEMAPHORE = sem_t;                 // an unnamed, process-private semaphore
