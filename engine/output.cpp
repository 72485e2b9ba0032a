// Sound output: Init and Free, the wave device and its six buffers, the mixing
// thread with its load measurement, the sync thread, and starting and stopping.
#include "engine/output.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/mix/mixsetup.h"
#include "engine/play/history.h"
#include "engine/play/sequencer.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/tables.h"

namespace engine {

using namespace platform;

// ---- Shared flags between the host thread and the worker threads ----------------------------

static void setCpuLoad(float value) { __atomic_store(&g.cpuLoad, &value, __ATOMIC_RELAXED); }
static float cpuLoadNow() {
    float value;
    __atomic_load(&g.cpuLoad, &value, __ATOMIC_RELAXED);
    return value;
}

// ---- Audible position --------------------------------------------------------------------------

uint32_t outputPosition() {
    switch (g.outputMode) {
    case OutputDevice: {
        uint32_t bytes = 0;
        if (g.waveOut != nullptr) wavePosition(g.waveOut, &bytes);
        return bytes;
    }
    case OutputNoSound:
        // The song clock stands still while paused.
        return g.paused.load() ? __atomic_load_n(&g.pauseTime, __ATOMIC_RELAXED) : timeMs();
    default: return g.renderPosition;
    }
}

// ---- Stopping -------------------------------------------------------------------------------------

// The part of stopping that runs once no render can be in progress.
static void clearPlayState() {
    setCpuLoad(0.0f);
    clearPositionHistory();
    g.renderPosition = 0;
}

void stopOutput() {
    g.playing.store(0);
    g.paused.store(0);
    if (g.waveOut != nullptr) waveReset(g.waveOut);
    // Wait for a render in progress; the mixing thread checks `playing` again
    // under the lock, so it starts no new one.
    lockEnter(&g.engineLock);
    lockLeave(&g.engineLock);
    clearPlayState();
}

// ---- Buffers ---------------------------------------------------------------------------------------

void fillBuffer(int index) {
    WaveHeader* header = &g.waveHeaders[index];
    uint32_t done = render(header->data, g.bufferBytes);
    if (done < g.bufferBytes)
        memset(header->data + done, g.outputBytesPerSample == 1 ? 0x80 : 0x00, g.bufferBytes - done);
    if (g.waveOut != nullptr) waveWrite(g.waveOut, header);
}

int32_t startPlayback() {
    stopOutput();
    if (seq.songEnded) {
        g.playPrepared = 0;
        resetSong();
    }
    if (!g.playPrepared) {
        cancelSyncEvents(0);
        lockEnter(&g.engineLock);
        if (g.outputMode == OutputDevice) {
            resetMixer();
        } else if (g.outputMode == OutputNoSound) {
            g.renderPosition = timeMs();
            render(nullptr, 0);
        }
        lockLeave(&g.engineLock);
        g.playPrepared = 1;
    }
    g.paused.store(0);
    if (g.outputMode == OutputDevice) {
        // No lock needed: the mixing thread renders nothing until `playing` is set.
        for (int i = 0; i < WaveBufferCount; ++i) fillBuffer(i);
    }
    g.playing.store(1);
    g.errorCode = ErrOk;
    return 1;
}

// ---- Mixing thread --------------------------------------------------------------------------------

static float elapsedMs(uint64_t start, uint64_t end) { return static_cast<float>(end - start) * g.msPerCounterTick; }

// True while a queued sync event is due at or before `position`, or a callback
// runs: stopping now would reset the position under it and the event would
// never come. Only with a sync thread to deliver them.
static bool syncEventsDue(uint32_t position) {
    if (!g.syncThreadRun.load()) return false;
    if (__atomic_load_n(&g.syncDelivering, __ATOMIC_SEQ_CST) != 0) return true;
    for (int i = 0; i < SyncQueueSize; ++i) {
        const SyncEvent* event = &g.syncQueue[i];
        if (__atomic_load_n(&event->handle, __ATOMIC_ACQUIRE) == 0) continue;
        if (static_cast<int32_t>(__atomic_load_n(&event->due, __ATOMIC_RELAXED) - position) <= 0) return true;
    }
    return false;
}

static void mixThreadMain(void*) {
    sleepMs(1);
    threadSetPriority(PriorityTimeCritical);
    uint32_t next = timeMs();
    while (g.mixThreadRun.load()) {
        if (g.playing.load() && !g.paused.load()) {
            lockEnter(&g.engineLock);
            // Checked again under the lock: stopOutput may have run meanwhile.
            if (g.playing.load() && !g.paused.load()) {
                if (seq.songEnded && g.tickFramesLeft == 0) {
                    // Nothing left to render: stop once everything rendered was
                    // heard and every sync heard by then has been delivered (the
                    // song's end sync is due just where the sound ends).
                    const uint32_t heard = outputPosition();
                    if (static_cast<int32_t>(heard - g.renderPosition) >= 0 && syncEventsDue(heard)) {
                        eventRaise(&g.syncWake);
                    } else if (static_cast<int32_t>(heard - g.renderPosition) >= 0) {
                        g.playing.store(0);
                        g.paused.store(0);
                        if (g.waveOut != nullptr) waveReset(g.waveOut);
                        clearPlayState();
                    }
                } else if (g.outputMode == OutputDevice) {
                    for (int i = 0; i < WaveBufferCount; ++i) {
                        if (!waveHeaderDone(&g.waveHeaders[i])) continue;
                        uint64_t start = counterNow();
                        fillBuffer(i);
                        uint64_t end = counterNow();
                        setCpuLoad((elapsedMs(start, end) + cpuLoadNow() * 8.75f) * 0.1f);
                    }
                } else {
                    uint64_t start = counterNow();
                    render(nullptr, 0);
                    uint64_t end = counterNow();
                    setCpuLoad((elapsedMs(start, end) + cpuLoadNow() * 9.0f) * 0.1f);
                }
            }
            lockLeave(&g.engineLock);
        } else {
            setCpuLoad(0.0f);
        }
        next += 100;
        uint32_t now = timeMs();
        if (static_cast<int32_t>(next - now) < 0) next = now;
        sleepMs(next - now);
    }
}

// ---- Sync thread -------------------------------------------------------------------------------------

static void syncThreadMain(void*) {
    sleepMs(1);
    threadSetPriority(PriorityHighest);
    while (g.syncThreadRun.load()) {
        uint32_t wait = 50;
        uint32_t position = outputPosition();
        // Every event heard by now, earliest first, so that events that come due
        // together (after a late wake-up) still arrive in the order heard.
        for (;;) {
            SyncEvent* next = nullptr;
            uint32_t handle = 0;
            int32_t nextAhead = 0;
            for (int i = 0; i < SyncQueueSize; ++i) {
                SyncEvent* event = &g.syncQueue[i];
                uint32_t h = __atomic_load_n(&event->handle, __ATOMIC_ACQUIRE);
                if (h == 0) continue;
                int32_t ahead = static_cast<int32_t>(__atomic_load_n(&event->due, __ATOMIC_RELAXED) - position);
                if (ahead > 0) {
                    uint32_t ms = static_cast<uint32_t>(ahead);
                    if (g.outputMode == OutputDevice)
                        ms = g.bytesPerSecond
                                 ? static_cast<uint32_t>(static_cast<uint64_t>(ahead) * 1000u / g.bytesPerSecond)
                                 : 1u;
                    if (ms < wait) wait = ms;
                    continue;
                }
                if (next == nullptr || ahead < nextAhead) {
                    next = event;
                    handle = h;
                    nextAhead = ahead;
                }
            }
            if (next == nullptr) break;
            uint32_t data = __atomic_load_n(&next->data, __ATOMIC_RELAXED);
            SyncProc callback = __atomic_load_n(&next->callback, __ATOMIC_RELAXED);
            uint32_t user = __atomic_load_n(&next->user, __ATOMIC_RELAXED);
            // Announce the delivery before claiming the slot, so that a remover
            // that cleared the slot first makes the claim fail, and one that
            // clears it later sees the delivery and waits for it.
            __atomic_store_n(&g.syncDelivering, handle, __ATOMIC_SEQ_CST);
            uint32_t expected = handle;
            if (__atomic_compare_exchange_n(&next->handle, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
                callback != nullptr)
                callback(handle, data, user);
            __atomic_store_n(&g.syncDelivering, 0u, __ATOMIC_SEQ_CST);
        }
        eventWait(&g.syncWake, wait);
    }
}

// ---- Init and Free --------------------------------------------------------------------------------

// Maps the wave layer's refusal of an open to the engine's error code.
static int32_t openError(uint32_t result) {
    switch (result) {
    case WaveAllocated:
    case WaveNoDriver: return ErrDriver;
    case WaveNoMemory: return ErrMemory;
    case WaveBadFormat: return ErrFormat;
    case WaveBadDevice: return ErrDevice;
    default: return static_cast<int32_t>(result);
    }
}

static void closeDevice() {
    if (g.waveOut == nullptr) return;
    waveReset(g.waveOut);
    for (int i = 0; i < WaveBufferCount; ++i) {
        if (g.waveHeaders[i].data == nullptr) continue;
        while (waveUnprepare(g.waveOut, &g.waveHeaders[i]) == WaveStillPlaying) sleepMs(1);
    }
    while (waveClose(g.waveOut) == WaveStillPlaying) sleepMs(1);
    g.waveOut = nullptr;
    free(g.waveBufferMemory);
    g.waveBufferMemory = nullptr;
    memset(g.waveHeaders, 0, sizeof g.waveHeaders);
    g.bufferFrames = 0;
    g.bufferBytes = 0;
}

// Opens device `device` with the format chosen by Init; 0 or an error code.
static int32_t openDevice(int32_t device) {
    if (device >= static_cast<int32_t>(waveDeviceCount())) return ErrDevice;
    WaveFormat format;
    memset(&format, 0, sizeof format);
    format.formatTag = 1;
    format.channels = static_cast<uint16_t>(g.outputChannels);
    format.samplesPerSec = g.outputRate;
    format.bitsPerSample = static_cast<uint16_t>(g.outputBytesPerSample * 8);
    format.blockAlign = static_cast<uint16_t>(g.outputChannels * format.bitsPerSample / 8);
    format.avgBytesPerSec = g.outputRate * format.blockAlign;
    WaveDevice* device_ = nullptr;
    uint32_t result = waveOpen(&device_, device, &format);
    if (result != WaveOk) return openError(result);
    g.waveOut = device_;

    g.bufferFrames = g.outputRate >> 3;
    g.bufferBytes = g.bufferFrames << g.frameShift;
    uint64_t total = static_cast<uint64_t>(g.bufferBytes) * WaveBufferCount;
    g.waveBufferMemory = total <= 0x7FFFFFFFu ? static_cast<uint8_t*>(malloc(total ? total : 1)) : nullptr;
    if (g.waveBufferMemory == nullptr) {
        waveClose(g.waveOut);
        g.waveOut = nullptr;
        return ErrMemory;
    }
    for (int i = 0; i < WaveBufferCount; ++i) {
        WaveHeader* header = &g.waveHeaders[i];
        memset(header, 0, sizeof *header);
        header->data = g.waveBufferMemory + static_cast<size_t>(i) * g.bufferBytes;
        header->length = g.bufferBytes;
        wavePrepare(g.waveOut, header);
    }
    return ErrOk;
}

// The attach step, for callers that use the engine without the attach entry.
void attachEngine() {
    if (g.engineLock.created) return;
    g.hasSimd = cpuHasSimd() ? 1u : 0u;
    uint64_t frequency = counterFrequency();
    g.msPerCounterTick = frequency ? static_cast<float>(1000.0 / static_cast<double>(frequency)) : 0.0f;
    lockCreate(&g.engineLock);
}

int32_t Init(int32_t device, uint32_t rate, uint32_t flags) {
    attachEngine();
    if (g.waveOut != nullptr || g.outputMode != OutputDevice) {
        g.errorCode = ErrAlready;
        return 0;
    }
    g.outputChannels = (flags & InitMono) ? 1 : 2;
    g.outputBytesPerSample = (flags & InitEightBit) ? 1 : 2;
    g.frameShift = g.outputChannels + g.outputBytesPerSample - 2;
    g.outputRate = rate;
    g.ledFilterCoef = rate ? static_cast<float>(exp(-7000.0 / rate)) : 0.0f;
    g.initFlags = flags;
    int32_t mode = OutputDevice;
    if (device == DeviceDecode) {
        mode = OutputDecode;
    } else if (device == DeviceNoSound) {
        mode = OutputNoSound;
    } else {
        int32_t error = openDevice(device);
        if (error != ErrOk) {
            g.errorCode = error;
            return 0;
        }
    }
    if (mode != OutputNoSound) {
        g.bytesPerSecond =
            rate * static_cast<uint32_t>(g.outputBytesPerSample) * static_cast<uint32_t>(g.outputChannels);
        g.mixBufferLength = (rate >> 6) * 4 + 4;
        g.mixBuffer = static_cast<int32_t*>(calloc(g.mixBufferLength, sizeof(int32_t)));
        if (g.mixBuffer == nullptr) {
            closeDevice();
            g.mixBufferLength = 0;
            g.errorCode = ErrMemory;
            return 0;
        }
    }
    g.rampFrames = rate / 200;
    buildTables();
    cancelSyncEvents(0);
    g.outputMode = mode;
    g.playing.store(0);
    g.paused.store(0);
    g.playPrepared = 0;
    // A tick the previous output left half rendered is no tick of this one:
    // NoSound mode counts ticks on the clock and would wait for its frames forever.
    g.tickFramesLeft = 0;
    setCpuLoad(0.0f);

    if (mode != OutputDecode) {
        g.mixThreadRun.store(1);
        bool started = threadStart(&g.mixThread, mixThreadMain, nullptr);
        if (started && !(flags & InitNoSyncThread)) {
            g.syncThreadRun.store(1);
            eventCreate(&g.syncWake);
            started = threadStart(&g.syncThread, syncThreadMain, nullptr);
            if (!started) g.syncThreadRun.store(0);
        }
        if (!started) {
            Free();
            g.errorCode = ErrMemory;
            return 0;
        }
    }
    g.errorCode = ErrOk;
    return 1;
}

void Free() {
    g.syncThreadRun.store(0);
    g.mixThreadRun.store(0);
    eventRaise(&g.syncWake);
    threadJoin(&g.mixThread);
    threadJoin(&g.syncThread);
    eventDestroy(&g.syncWake);
    lockEnter(&g.engineLock);
    lockLeave(&g.engineLock);

    stopOutput();
    closeDevice();
    free(g.mixBuffer);
    g.mixBuffer = nullptr;
    g.mixBufferLength = 0;
    g.outputMode = OutputDevice;
    g.playPrepared = 0;
    cancelSyncEvents(0);

    if (g.currentSong != nullptr) {
        Song* song = g.currentSong;
        g.currentSong = nullptr;
        FreeSong(song);
    }
}

}  // namespace engine
