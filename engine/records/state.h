// The engine's one global state record.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/engine.h"
#include "engine/platform/platform.h"
#include "engine/records/channel.h"
#include "engine/records/song.h"

namespace engine {

enum OutputMode : int32_t { OutputDevice = 0, OutputNoSound = 1, OutputDecode = 2 };

constexpr int WaveBufferCount = 6;
constexpr int PositionHistorySize = 128;
constexpr int SyncQueueSize = 50;

struct PositionMark {
    uint32_t stamp;  // 0xFFFFFFFF marks the slot after the newest mark
    uint8_t order;
    uint8_t row;
    uint8_t spare[2];
};

struct Sync {
    uint32_t handle;
    int32_t type;  // -1 = free record
    uint32_t parameter;
    uint32_t flags;  // bits 24..31 of the type argument
    SyncProc callback;
    uint32_t user;
};

struct SyncEvent {
    uint32_t handle;  // 0 = free slot
    uint32_t due;
    uint32_t data;
    SyncProc callback;
    uint32_t user;
};

// A mix routine renders one span of one voice into the accumulation buffer
// (engine/mixroutines.h describes the call record).
struct MixCall;
using MixRoutine = void (*)(const MixCall* call);
// Converts `entries` accumulation-buffer entries into the output format, scaling by
// 2^(outputShift - 16) (16-bit) or 2^(outputShift - 24) (8-bit) and clipping.
using ConvertRoutine = void (*)(void* destination, const int32_t* source, uint32_t entries, int32_t outputShift);

// The play flags that the mixer follows, kept in EngineState::mixFlags.
constexpr uint32_t RampModes = MusicRamp | MusicSensitiveRamp;
constexpr uint32_t SurroundModes = MusicSurround | MusicSurroundSpread;
constexpr uint32_t InterpolationModes = MusicNoInterpolation | MusicCubic | MusicSinc;

struct EngineState {
    int32_t errorCode;
    uint32_t hasSimd;  // 1 when the processor has SSE2, so the SIMD mix routines may be used
    float msPerCounterTick;
    float cpuLoad;
    platform::WaveDevice* waveOut;
    int32_t outputMode;
    uint32_t outputRate;
    int32_t outputChannels;
    int32_t outputBytesPerSample;
    int32_t frameShift;
    uint32_t bytesPerSecond;
    uint32_t initFlags;
    uint32_t bufferFrames;
    uint32_t bufferBytes;
    platform::WaveHeader waveHeaders[WaveBufferCount];
    uint8_t* waveBufferMemory;
    int32_t* mixBuffer;
    uint32_t mixBufferLength;
    uint32_t rampFrames;
    platform::WaveCaps deviceCaps;
    platform::Lock engineLock;
    // Flags the mixing and sync threads and the entry points share: sequentially
    // consistent atomics.
    std::atomic<int32_t> mixThreadRun;
    std::atomic<int32_t> syncThreadRun;
    platform::Thread mixThread;
    platform::Thread syncThread;
    Song* currentSong;
    std::atomic<int32_t> playing;
    std::atomic<int32_t> paused;
    int32_t playPrepared;
    uint32_t renderPosition;
    uint32_t pauseTime;  // NoSound mode: the system time at which the pause began
    uint32_t tickFramesLeft;
    uint32_t songLengthBytes;
    int32_t loopSong;
    uint32_t positionResetFlag;
    uint32_t mixFlags;  // MusicFlag bits the mix follows: RampModes, SurroundModes, InterpolationModes
    int32_t amplification;
    int32_t panSeparation;
    int32_t positionScaler;
    // Stereo width of the output beyond the pan separation, for the programs that
    // link the engine: the left-minus-right part of each frame in percent (0 mono,
    // 100 as mixed, 200 twice as wide), applied only while stereoWidthSet is nonzero.
    int32_t stereoWidthSet;
    int32_t stereoWidth;
    // Mixer gain and pan state.
    int32_t outputShift;
    int32_t voiceGain;
    int32_t panTable[256];
    float ledFilterCoef;
    // Mix routine selections, indexed by MixSlot (engine/mixroutines.h), and the
    // output conversion.
    MixRoutine mixRoutines[12];
    ConvertRoutine convertRoutine;
    uint32_t mixBufferFilled;  // mixBuffer entries at and after this index are all 0
    // Positions and syncs.
    PositionMark positionHistory[PositionHistorySize];
    int32_t positionHistoryIndex;
    Sync* syncList;
    uint32_t syncCount;     // records in syncList
    uint32_t syncCapacity;  // allocated records
    // Sync queue protocol: a slot is free while its handle is 0. A writer fills a
    // free slot's other fields and publishes it by storing the handle last
    // (postSyncEvent). The sync thread claims a due slot by swapping its handle
    // back to 0 after announcing the handle in syncDelivering, and clears
    // syncDelivering when the callback has returned. cancelSyncEvents empties
    // slots the same way and then waits out a delivery of the same handle, so
    // that no callback of a removed sync runs after it returns.
    SyncEvent syncQueue[SyncQueueSize];
    uint32_t syncHandleCounter;
    uint32_t syncDelivering;   // handle whose callback runs now, 0 = none
    platform::Event syncWake;  // raised when an event is queued or the sync thread must stop
    // Scratch values handed from the row reading to triggerNote: the note a row
    // without one plays again, and whether the voice sounded when its row began.
    int32_t prevNote;
    int32_t prevVoiceActive;
};

// The one engine state, all zero when the image is attached.
extern EngineState g;
// The sequencer's play position block.
extern SequencerState seq;

// Whether the current song plays by behaviour b.
inline bool follows(Behaviour b) { return follows(*g.currentSong, b); }

// True when a song is loaded; otherwise sets ErrNoMusic. The guard of the entry
// points that act on the song.
inline bool songLoaded() {
    if (g.currentSong != nullptr) return true;
    g.errorCode = ErrNoMusic;
    return false;
}

}  // namespace engine
