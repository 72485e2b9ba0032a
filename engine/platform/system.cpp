// Clocks, sleep, lock, threads and processor features on Linux.
#include <cpuid.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "engine/platform/platform.h"

namespace platform {

uint32_t timeMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t counterNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t counterFrequency() { return 1000000000u; }

void sleepMs(uint32_t ms) {
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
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
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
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
    Thread* thread = static_cast<Thread*>(p);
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

bool threadIsCurrent(const Thread* thread) { return thread->started && pthread_equal(thread->handle, pthread_self()); }

// What the sound threads got, for schedulingState. Plain zero-initialised data.
static int32_t schedRealTime = 0;   // threads that got real-time scheduling
static int32_t schedRefused = 0;    // threads that were refused it
static int32_t schedWorstNice = 0;  // the highest nice value a refused thread kept
static int32_t schedToldOnce = 0;

static void tellOnce(int niceValue) {
    if (__atomic_exchange_n(&schedToldOnce, 1, __ATOMIC_SEQ_CST)) return;
    // The engine has no log of its own; a program's standard error is where a
    // user or a launcher sees it.
    char line[160];
    const char* head = "pellumo: real-time scheduling refused; the sound threads run at nice ";
    size_t n = strlen(head);
    memcpy(line, head, n);
    int v = niceValue;
    if (v < 0) {
        line[n++] = '-';
        v = -v;
    }
    if (v >= 10) line[n++] = static_cast<char>('0' + v / 10);
    line[n++] = static_cast<char>('0' + v % 10);
    const char* tail = ", the most this user may have\n";
    memcpy(line + n, tail, strlen(tail));
    n += strlen(tail);
    ssize_t written = write(2, line, n);
    (void)written;
}

// Real-time scheduling when the process may use it (also within a real-time
// limit the user was given); otherwise the lowest nice value the user may set,
// which the thread keeps. Never fails.
void threadSetPriority(ThreadPriority priority) {
    pthread_t self = pthread_self();
    int top = sched_get_priority_max(SCHED_FIFO);
    if (top > 0) {
        sched_param param;
        memset(&param, 0, sizeof param);
        // Leave room above for the system's own real-time threads.
        param.sched_priority = priority == PriorityTimeCritical ? top / 2 : top / 2 - 1;
        if (param.sched_priority < 1) param.sched_priority = 1;
        if (pthread_setschedparam(self, SCHED_FIFO, &param) == 0) {
            __atomic_fetch_add(&schedRealTime, 1, __ATOMIC_SEQ_CST);
            return;
        }
        rlimit limit;
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
            if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(param.sched_priority) > limit.rlim_cur)
                param.sched_priority = static_cast<int>(limit.rlim_cur);
            if (pthread_setschedparam(self, SCHED_FIFO, &param) == 0) {
                __atomic_fetch_add(&schedRealTime, 1, __ATOMIC_SEQ_CST);
                return;
            }
        }
    }
    // Normal scheduling: the lowest nice value allowed. RLIMIT_NICE n allows
    // down to 20 - n; the value applies to this thread alone.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (current == -1 && errno != 0) current = 0;
    int floor = -20;
    rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        floor = limit.rlim_cur >= 40 ? -20 : 20 - static_cast<int>(limit.rlim_cur);
    int wanted = priority == PriorityTimeCritical ? floor : floor + 1;
    if (wanted < -20) wanted = -20;
    int got = current;
    for (int value = wanted; value < current; ++value) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value) == 0) {
            got = value;
            break;
        }
    }
    __atomic_fetch_add(&schedRefused, 1, __ATOMIC_SEQ_CST);
    int worst = __atomic_load_n(&schedWorstNice, __ATOMIC_SEQ_CST);
    while (got > worst &&
           !__atomic_compare_exchange_n(&schedWorstNice, &worst, got, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    tellOnce(got);
}

void schedulingSave(SavedScheduling* saved) {
    memset(saved, 0, sizeof *saved);
    pthread_getschedparam(pthread_self(), &saved->policy, &saved->param);
    errno = 0;
    saved->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (saved->nice == -1 && errno != 0) saved->nice = 0;
}

void schedulingRestore(const SavedScheduling* saved) {
    pthread_setschedparam(pthread_self(), saved->policy, &saved->param);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), saved->nice);
}

void schedulingState(SchedulingState* state) {
    state->realTimeThreads = __atomic_load_n(&schedRealTime, __ATOMIC_SEQ_CST);
    state->refusedThreads = __atomic_load_n(&schedRefused, __ATOMIC_SEQ_CST);
    state->worstNice = __atomic_load_n(&schedWorstNice, __ATOMIC_SEQ_CST);
}

bool cpuHasSimd() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (d & (1u << 26)) != 0;  // SSE2
}

}  // namespace platform
