// The operating-system and sound layer. It knows nothing of the engine.
#pragma once
#include <pthread.h>
#include <sched.h>
#include <cstdint>

namespace platform {

// ---- Wave output over ALSA PCM -------------------------------------------
// Results of the wave-output calls (0 = success).
enum WaveResult : uint32_t {
    WaveOk = 0,
    WaveError = 1,
    WaveBadDevice = 2,
    WaveAllocated = 4,  // device busy
    WaveNoDriver = 6,
    WaveNoMemory = 7,
    WaveBadFormat = 32,
    WaveStillPlaying = 33,
};

// A queued buffer. Bit 0 of flags is the done bit.
// The done bit is set by the device's writer thread; read it with waveHeaderDone.
struct WaveHeader {
    uint8_t* data;
    uint32_t length;
    uint32_t flags;
    uint32_t queued;  // nonzero while the device holds the buffer
    uint32_t reserved[3];
};
constexpr uint32_t WaveHeaderDone = 0x01;
constexpr uint32_t WaveHeaderPrepared = 0x02;
// True once the device has finished with the buffer (or after a reset).
bool waveHeaderDone(const WaveHeader* header);

struct WaveFormat {
    uint16_t formatTag;  // 1 = PCM
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extraSize;
};

// Device capabilities: the NUL-terminated name is the 32-byte field at offset 8.
struct WaveCaps {
    uint16_t manufacturerId;
    uint16_t productId;
    uint32_t driverVersion;
    char name[32];
    uint32_t formats;
    uint16_t channels;
    uint16_t reserved;
    uint32_t support;
};
static_assert(sizeof(WaveCaps) == 52, "device capabilities record is 52 bytes");

struct WaveDevice;  // an open output stream

// Devices are ALSA's playback PCMs in the order ALSA lists them; -1 is ALSA's "default",
// which the numbered ones leave out.
uint32_t waveDeviceCount();
uint32_t waveGetCaps(int32_t device, WaveCaps* caps);
// Refusals: WaveBadDevice (no such number), WaveAllocated (busy), WaveNoDriver,
// WaveNoMemory, WaveBadFormat; any other ALSA failure comes back as its negative
// error number cast to uint32_t.
uint32_t waveOpen(WaveDevice** out, int32_t device, const WaveFormat* format);
uint32_t wavePrepare(WaveDevice* dev, WaveHeader* header);
uint32_t waveUnprepare(WaveDevice* dev, WaveHeader* header);
// Queues a prepared buffer; its done bit clears and is set again once the device
// has played all of its bytes (not merely taken them).
uint32_t waveWrite(WaveDevice* dev, WaveHeader* header);
// Stops at once, marks every queued buffer done, position back to 0, ends a pause.
uint32_t waveReset(WaveDevice* dev);
// Holds the position; nothing queued is lost. Stops the device and later plays
// on from the held position; with waveUseDevicePause(true), the device's own
// pause is used where it has one that works.
uint32_t wavePause(WaveDevice* dev);
uint32_t waveRestart(WaveDevice* dev);
// Whether wavePause may use the device's own pause (not by default). Without
// it, pausing takes the same path as on a device that has none.
uint32_t waveUseDevicePause(WaveDevice* dev, bool allowed);

struct WaveStatus {
    uint32_t underruns;    // times the device ran dry while sound was still to come
    uint32_t heldMs;       // the most sound the layer keeps in the device
    uint32_t devicePause;  // 1 while the device's own pause holds the stream
    uint32_t writes;       // pieces of sound handed to the device since it was opened
};
uint32_t waveGetStatus(WaveDevice* dev, WaveStatus* status);
uint32_t wavePosition(WaveDevice* dev, uint32_t* bytes);   // bytes played since last reset
uint32_t waveSetVolume(WaveDevice* dev, uint32_t volume);  // low 16 bits left, high 16 right
uint32_t waveGetVolume(WaveDevice* dev, uint32_t* volume);
// Unprepare and close answer WaveStillPlaying while buffers are queued.
uint32_t waveClose(WaveDevice* dev);

// ---- Clocks, sleep, counter --------------------------------------------------
uint32_t timeMs();            // monotonic milliseconds
uint64_t counterNow();        // monotonic nanoseconds
uint64_t counterFrequency();  // counts per second
void sleepMs(uint32_t ms);

// ---- Lock and threads ------------------------------------------------------------
struct Lock {
    pthread_mutex_t mutex;
    int32_t created;
};
void lockCreate(Lock* lock);
void lockDestroy(Lock* lock);
void lockEnter(Lock* lock);
void lockLeave(Lock* lock);

// A wake-up signal one thread waits on with a time limit and others raise.
struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t created;
    int32_t raised;
};
void eventCreate(Event* event);
void eventDestroy(Event* event);
void eventRaise(Event* event);
void eventWait(Event* event, uint32_t ms);  // returns when raised or after ms

enum ThreadPriority { PriorityHighest = 1, PriorityTimeCritical = 2 };
struct Thread {
    pthread_t handle;
    int32_t started;
    void (*entry)(void*);
    void* arg;
};
bool threadStart(Thread* thread, void (*entry)(void*), void* arg);
void threadJoin(Thread* thread);  // waits for the thread to end; harmless when not started
bool threadIsCurrent(const Thread* thread);
// Best effort, never fails: real-time scheduling where allowed, otherwise the
// lowest nice value the user may set. The first refusal in the process is told
// once, in one line on standard error.
void threadSetPriority(ThreadPriority priority);
struct SchedulingState {
    int32_t realTimeThreads;  // threads that got real-time scheduling
    int32_t refusedThreads;   // threads that were refused it
    int32_t worstNice;        // the highest nice value a refused thread kept
};
void schedulingState(SchedulingState* state);
// The calling thread's scheduling, to raise it for a while and put it back.
struct SavedScheduling {
    int policy;
    sched_param param;
    int nice;
};
void schedulingSave(SavedScheduling* saved);
void schedulingRestore(const SavedScheduling* saved);

// ---- Processor ------------------------------------------------------------------------
// True when the processor has the SIMD set the optional mix routines use (SSE2).
bool cpuHasSimd();

}  // namespace platform
