// Operations the engine's parts call on each other. Each group is implemented by
// the part named in its heading.
#pragma once
#include <cstdint>

#include "engine/load/front.h"
#include "engine/load/model.h"
#include "engine/state.h"

namespace engine {

// ---- Output device and threads (engine/output.cpp) -------------------------------
void stopOutput();
int32_t startPlayback();
void fillBuffer(int index);
uint32_t outputPosition();
void buildTables();
// Sync queue (see EngineState::syncQueue). postSyncEvent returns 0 when all
// slots are taken. cancelSyncEvents(0) empties the whole queue, otherwise the
// events of one handle; either waits for a running delivery of what it removed
// (unless called from a sync callback itself).
int32_t postSyncEvent(uint32_t handle, uint32_t due, uint32_t data, SyncProc callback, uint32_t user);
void cancelSyncEvents(uint32_t handle);

// ---- Entry points (engine/entry.cpp) -------------------------------------------------------
// 1 when position (order | row << 16, or 0xFFFF << 16 | seconds) lies inside the song.
int32_t validPlayPosition(uint32_t position);

// ---- Positions, seeking and syncs (engine/positions.cpp) -------------------------------
void clearSyncQueue();
void recordPosition();
void scheduleSync(Sync* sync, uint32_t data);
int32_t songEndReached(uint32_t data);  // 1 if the song ends here, 0 if it wraps
void seekSequencer(uint32_t position);
// Empties the position history (all stamps 0, index 0) with the same atomic
// stores that recordPosition publishes with, so MusicGetPosition may run meanwhile.
void clearPositionHistory();

// ---- Sequencer (engine/play/) ------------------------------------------------------------
void resetSong();
uint32_t render(void* destination, uint32_t bytes);  // bytes written
void ScanSongLength();  // measures the song and records the seek snapshots

// ---- Effects (engine/effects/) --------------------------------------------------------------
void runEffects(Channel* channel);
// Turns a cutoff index 0..127 and the channel's resonance into filter coefficients.
void updateFilter(Channel* channel, int32_t cutoff);
// The filter macro Zxx (FxFilterMacro) of the effect pass (engine/effects/filter.cpp).
void fxFilterMacro(Channel* channel, uint8_t value);


// ---- Mixer (engine/mixer.cpp and friends) ----------------------------------------------------
void resetMixer();
void computeGain();
void buildPanTable();
void selectMixRoutines();
void recomputeDelays();
void resetDefaultPanning();
void setupVoiceTick(Channel* voice);
void mixChunk(void* destination, uint32_t frames);
void fadeOutVoice(Channel* voice);
// Mixes `frames` frames of one voice into mixBuffer from its start.
void mixVoice(Channel* voice, uint32_t frames);
// Loop handling at a span boundary; returns 0 when the voice has ended.
int32_t advanceLoop(Channel* voice);

}  // namespace engine
