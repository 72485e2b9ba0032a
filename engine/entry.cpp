// The engine's entry points (besides loading, positions and syncs).
#include <string.h>

#include "engine/load/front.h"
#include "engine/mix/mixsetup.h"
#include "engine/output.h"
#include "engine/play/history.h"
#include "engine/play/sequencer.h"
#include "engine/positions.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/syncs.h"

namespace engine {

// Reason 1 attaches the engine. Reason 0 frees the engine, releases the sync list and only then
// destroys the engine lock, after the teardown calls that come before it. Any other reason does
// nothing, and every reason returns 1.
int32_t EngineEntry(void* imageBase, uint32_t reason, void* reserved) {
    (void)imageBase;
    (void)reserved;
    if (reason == 1) {
        attachEngine();
    } else if (reason == 0) {
        Free();
        releaseSyncList();
        platform::lockDestroy(&g.engineLock);
    }
    return 1;
}

float GetCPU() {
    // cpuLoad is only touched through atomic loads and stores, as in MusicPause; relaxed order is
    // enough for a single reported value.
    g.errorCode = ErrOk;
    float value;
    __atomic_load(&g.cpuLoad, &value, __ATOMIC_RELAXED);
    return value;
}

int32_t SetVolume(uint32_t volume) {
    // The clamp comes before the device check, so any value above 100 acts as 100.
    if (volume > 100) volume = 100;
    if (g.waveOut == nullptr) {
        g.errorCode = ErrNotInit;
        return 0;
    }
    // Percent is scaled to 16 bits: 100 gives 65536, clamped to 0xFFFF; 50 gives 32768.
    uint32_t level = volume * 65536u / 100u;
    if (level > 0xFFFF) level = 0xFFFF;
    // The same level goes into both 16-bit halves of the device volume.
    platform::waveSetVolume(g.waveOut, level | (level << 16));
    g.errorCode = ErrOk;
    return 1;
}

int32_t GetVolume() {
    if (g.waveOut == nullptr) {
        g.errorCode = ErrNotInit;
        return -1;
    }
    uint32_t volume = 0;
    platform::waveGetVolume(g.waveOut, &volume);
    g.errorCode = ErrOk;
    // Only the low 16 bits are read back. A zero volume skips the +1, so it stays 0. For 0xFFFF
    // the result is 99 after the shift, and the +1 makes it 100.
    if (volume == 0) return 0;
    return static_cast<int32_t>(((volume & 0xFFFF) * 100u >> 16) + 1);
}

int32_t MusicStop() {
    // Clearing playPrepared makes the next MusicDecode reset the mixer again.
    if (!songLoaded()) return 0;
    stopOutput();
    g.playPrepared = 0;
    g.errorCode = ErrOk;
    return 1;
}

int32_t MusicPause() {
    if (!g.playing.load()) {
        g.errorCode = ErrNotPlaying;
        return 0;
    }
    // A repeated pause keeps the first pause time, so MusicPlay measures the whole pause; it still
    // returns 1.
    if (!g.paused.load()) {
        // The sync thread reads the pause time while a pause may begin again.
        __atomic_store_n(&g.pauseTime, platform::timeMs(), __ATOMIC_RELAXED);
        g.paused.store(1);
        if (g.waveOut != nullptr) platform::wavePause(g.waveOut);
        float zero = 0.0f;
        // The reported load reads 0 for as long as the pause lasts.
        __atomic_store(&g.cpuLoad, &zero, __ATOMIC_RELAXED);
    }
    g.errorCode = ErrOk;
    return 1;
}

int32_t MusicIsActive() {
    if (g.currentSong == nullptr) return 0;
    // In decode mode the song counts as active until it has ended and the leftover tick frames are
    // drained, whatever the playing flag says. Otherwise the result is 3 when paused, 1 when
    // playing and 0 when stopped.
    if (g.outputMode == OutputDecode && (!seq.songEnded || g.tickFramesLeft != 0)) return 1;
    if (!g.playing.load()) return 0;
    return g.paused.load() ? 3 : 1;
}

void MusicFree() {
    if (g.currentSong == nullptr) return;
    // Stop first, so that no render queues a new event once the queue is clear.
    stopOutput();
    cancelSyncEvents(0);
    Song* song = g.currentSong;
    // currentSong is cleared before FreeSong, so the global never points at a song being freed.
    g.currentSong = nullptr;
    g.playPrepared = 0;
    FreeSong(song);
}

const char* MusicGetName(uint32_t) {
    if (!songLoaded()) return nullptr;
    g.errorCode = ErrOk;
    return g.currentSong->name;
}

int32_t MusicGetLength(uint32_t kind) {
    if (!songLoaded()) return -1;
    Song* song = g.currentSong;
    // Kind 0 returns the order count. Any other kind returns songLengthBytes, and a zero length is
    // reported as ErrParameter with result 0.
    if (kind == 0) {
        g.errorCode = ErrOk;
        return song->orderCount;
    }
    if (g.songLengthBytes == 0) {
        g.errorCode = ErrParameter;
        return 0;
    }
    g.errorCode = ErrOk;
    return static_cast<int32_t>(g.songLengthBytes);
}

// NoSound mode: moves everything stamped with the song clock (the clock itself,
// the row marks and the queued sync events) later by the length of a pause, so
// that the song goes on exactly where it was heard, with its lead intact.
static void shiftSongClock(uint32_t pausedMs) {
    platform::lockEnter(&g.engineLock);
    // Example: a 1500 ms pause moves renderPosition from 10000 to 11500 and an event due at 10200
    // to 11700, so the event is still 200 ms ahead.
    g.renderPosition += pausedMs;
    for (PositionMark& mark : g.positionHistory) {
        uint32_t stamp = __atomic_load_n(&mark.stamp, __ATOMIC_ACQUIRE);
        // Marks stamped 0xFFFFFFFF keep that stamp; every other stamp moves by the pause.
        if (stamp != 0xFFFFFFFFu) __atomic_store_n(&mark.stamp, stamp + pausedMs, __ATOMIC_RELEASE);
    }
    // Only events with a nonzero handle get their due time moved.
    for (SyncEvent& event : g.syncQueue)
        if (__atomic_load_n(&event.handle, __ATOMIC_ACQUIRE) != 0)
            __atomic_fetch_add(&event.due, pausedMs, __ATOMIC_RELAXED);
    platform::lockLeave(&g.engineLock);
}

int32_t MusicPlay() {
    if (g.outputMode == OutputDecode) {
        g.errorCode = ErrDecodeMode;
        return 0;
    }
    if (!songLoaded()) return 0;
    if (g.paused.load()) {
        // Only NoSound mode shifts the clock; the pause length is the current time minus
        // pauseTime, in unsigned arithmetic.
        if (g.outputMode == OutputNoSound) shiftSongClock(platform::timeMs() - g.pauseTime);
        g.paused.store(0);
        if (g.waveOut != nullptr) platform::waveRestart(g.waveOut);
    }
    // A resumed playback returns here without going through startPlayback.
    if (g.playing.load()) {
        g.errorCode = ErrOk;
        return 1;
    }
    return startPlayback();
}

int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset) {
    if (!songLoaded()) return 0;
    // Position 0xFFFFFFFF keeps the current position, and flags 0xFFFFFFFF keep the current flags.
    // Decode mode rejects only repositioning. The position is checked before the flags are
    // applied, so an invalid position changes nothing.
    if (position != 0xFFFFFFFFu) {
        if (g.outputMode == OutputDecode) {
            g.errorCode = ErrDecodeMode;
            return 0;
        }
        if (!validPlayPosition(position)) {
            g.errorCode = ErrPosition;
            return 0;
        }
    }
    if (flags != 0xFFFFFFFFu) {
        // The mixer and the sequencer read the flags while they render.
        platform::lockEnter(&g.engineLock);
        ApplyPlayFlags(flags);
        platform::lockLeave(&g.engineLock);
    }
    if (position == 0xFFFFFFFFu) {
        g.errorCode = ErrOk;
        return 1;
    }
    // Output stops and playPrepared is cleared before the optional reset and the seek;
    // startPlayback then begins from the new position.
    stopOutput();
    g.playPrepared = 0;
    if (reset) resetSong();
    MusicSetPosition(position);
    return startPlayback();
}

// Sets a 0..100 mix setting of the loaded song under the engine lock and rebuilds
// what the mixer derives from it.
static int32_t setMixPercent(int32_t* setting, uint32_t value, void (*rebuild)()) {
    if (!songLoaded()) return 0;
    platform::lockEnter(&g.engineLock);
    *setting = static_cast<int32_t>(value > 100 ? 100 : value);
    rebuild();
    platform::lockLeave(&g.engineLock);
    g.errorCode = ErrOk;
    return 1;
}

int32_t MusicSetAmplify(uint32_t value) { return setMixPercent(&g.amplification, value, computeGain); }

int32_t MusicSetPanSeparation(uint32_t value) { return setMixPercent(&g.panSeparation, value, buildPanTable); }

// The user-volume slot the selector addresses, or -1.
static int32_t volumeSlot(const Song& song, uint32_t selector) {
    // A zero high half selects a channel. Any other high half selects an instrument, whose slots
    // follow all channels. Example: with 8 channels, selector 0x10003 gives slot 11.
    uint32_t index = selector & 0xFFFF;
    if ((selector >> 16) == 0)
        return index < static_cast<uint32_t>(song.channelCount) ? static_cast<int32_t>(index) : -1;
    if (index >= static_cast<uint32_t>(song.instrumentCount)) return -1;
    return song.channelCount + static_cast<int32_t>(index);
}

int32_t MusicSetVolume(uint32_t selector, uint32_t percent) {
    if (!songLoaded()) return 0;
    Song* song = g.currentSong;
    int32_t slot = volumeSlot(*song, selector);
    // The index is checked before the percent, so a call where both are bad reports ErrIndex.
    if (slot < 0 || song->userVolume == nullptr) {
        g.errorCode = ErrIndex;
        return 0;
    }
    if (percent > 100) {
        g.errorCode = ErrParameter;
        return 0;
    }
    platform::lockEnter(&g.engineLock);
    song->userVolume[slot] = static_cast<uint8_t>(percent);
    platform::lockLeave(&g.engineLock);
    g.errorCode = ErrOk;
    return 1;
}

int32_t MusicGetVolume(uint32_t selector) {
    // Without a loaded song the result is 0; a bad slot gives -1.
    if (!songLoaded()) return 0;
    Song* song = g.currentSong;
    int32_t slot = volumeSlot(*song, selector);
    if (slot < 0 || song->userVolume == nullptr) {
        g.errorCode = ErrIndex;
        return -1;
    }
    g.errorCode = ErrOk;
    return song->userVolume[slot];
}

int32_t MusicDecode(void* buffer, uint32_t length) {
    if (!songLoaded()) return -1;
    if (g.outputMode != OutputDecode) {
        g.errorCode = ErrIndex;
        return -1;
    }
    // Only the first decode after a load or stop resets the mixer.
    if (!g.playPrepared) {
        resetMixer();
        g.playPrepared = 1;
    }
    // The end test matches MusicIsActive: the song has ended and no tick frames are left.
    if (seq.songEnded && g.tickFramesLeft == 0) {
        g.errorCode = ErrNotPlaying;
        return -1;
    }
    platform::lockEnter(&g.engineLock);
    // Rendering holds the engine lock, the same one setMixPercent, MusicSetVolume and MusicPlayEX
    // take for their changes. A null buffer writes nothing and returns 0.
    uint32_t written = buffer != nullptr ? render(buffer, length) : 0;
    platform::lockLeave(&g.engineLock);
    g.errorCode = ErrOk;
    return static_cast<int32_t>(written);
}

const char* GetDeviceName(int32_t device) {
    if (device >= static_cast<int32_t>(platform::waveDeviceCount())) {
        g.errorCode = ErrDevice;
        return nullptr;
    }
    // The caps go into the shared g.deviceCaps, so the returned name is overwritten by the next
    // call.
    if (platform::waveGetCaps(device, &g.deviceCaps) != platform::WaveOk) {
        g.errorCode = ErrFailed;
        return nullptr;
    }
    g.errorCode = ErrOk;
    return g.deviceCaps.name;
}

int32_t GetVersion() {
    g.errorCode = ErrOk;
    return 2;
}

// Reads the last code without resetting it.
int32_t GetErrorCode() { return g.errorCode; }

}  // namespace engine
