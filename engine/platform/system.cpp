// Clocks, sleep, lock, threads and processor features on Linux.
#include <cpuid.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include "engine/platform/platform.h"

namespace platform {

uint32_t timeMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint64_t counterNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t counterFrequency() { return 1000000000u; }

void sleepMs(uint32_t ms) {
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A zeroed mutex is a valid default mutex, so a lock that was never created
// still works; create and destroy only keep the bookkeeping honest.
void lockCreate(Lock* lock) {
    if (lock->created) return;
    pthread_mutex_init(&lock->mutex, nullptr);
    lock->created = 1;
}

void lockDestroy(Lock* lock) {
    if (!lock->created) return;
    pthread_mutex_destroy(&lock->mutex);
    memset(&lock->mutex, 0, sizeof lock->mutex);
    lock->created = 0;
}

void lockEnter(Lock* lock) { pthread_mutex_lock(&lock->mutex); }
void lockLeave(Lock* lock) { pthread_mutex_unlock(&lock->mutex); }

void eventCreate(Event* event) {
    if (event->created) return;
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&event->cond, &attr);
    pthread_condattr_destroy(&attr);
    event->raised = 0;
    event->created = 1;
}

void eventDestroy(Event* event) {
    if (!event->created) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    memset(event, 0, sizeof *event);
}

void eventRaise(Event* event) {
    if (!event->created) return;
    pthread_mutex_lock(&event->mutex);
    event->raised = 1;
    pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
}

void eventWait(Event* event, uint32_t ms) {
    if (!event->created) {
        sleepMs(ms);
        return;
    }
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&event->mutex);
    while (!event->raised) {
        if (pthread_cond_timedwait(&event->cond, &event->mutex, &until) == ETIMEDOUT) break;
    }
    event->raised = 0;
    pthread_mutex_unlock(&event->mutex);
}

static void* threadTrampoline(void* p) {
    Thread* thread = (Thread*)p;
    thread->entry(thread->arg);
    return nullptr;
}

bool threadStart(Thread* thread, void (*entry)(void*), void* arg) {
    thread->entry = entry;
    thread->arg = arg;
    if (pthread_create(&thread->handle, nullptr, threadTrampoline, thread) != 0) {
        thread->started = 0;
        return false;
    }
    thread->started = 1;
    return true;
}

void threadJoin(Thread* thread) {
    if (!thread->started) return;
    pthread_join(thread->handle, nullptr);
    thread->started = 0;
}

bool threadIsCurrent(const Thread* thread) {
    return thread->started && pthread_equal(thread->handle, pthread_self());
}

// Real-time scheduling when the process may use it; otherwise the thread keeps
// its normal priority.
void threadSetPriority(ThreadPriority priority) {
    int top = sched_get_priority_max(SCHED_FIFO);
    if (top <= 0) return;
    sched_param param;
    memset(&param, 0, sizeof param);
    // Leave room above for the system's own real-time threads.
    param.sched_priority = priority == PriorityTimeCritical ? top / 2 : top / 2 - 1;
    if (param.sched_priority < 1) param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

bool cpuHasSimd() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (d & (1u << 26)) != 0;  // SSE2
}

}  // namespace platform
