// Storage of the platform layer's objects on Linux: POSIX threads' own types.
#pragma once

#include <pthread.h>
#include <semaphore.h>

using ZOLV_OS_CRITICALSECTION = pthread_mutex_t; // a recursive mutex
using ZOLV_OS_SEMAPHORE = sem_t;                 // an unnamed, process-private semaphore
