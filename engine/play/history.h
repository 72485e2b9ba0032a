// Position history and sync events: what the sequencer feeds while it renders,
// and the queue the sync thread delivers from (history.cpp). Every function here may
// be called with engineLock held.
#pragma once
#include <cstdint>

#include "engine/records/state.h"

namespace engine {

// ---- Position history (read by MusicGetPosition) --------------------------------
// Stamps the current row with renderPosition (the sequencer, at tick 0 of a row).
void recordPosition();
// Empties the history (all stamps 0, index 0) with the same atomic stores that
// recordPosition publishes with, so MusicGetPosition may run meanwhile.
void clearPositionHistory();

// ---- Sync events ------------------------------------------------------------------
// Queues an event of `sync` due where the current tick's frames end (Device mode)
// or at renderPosition; frees a SyncOnce registration once queued.
void scheduleSync(Sync* sync, uint32_t data);
// The song's end: queues the end syncs, and ends the song unless it loops.
// 1 if the song ends here, 0 if it wraps.
int32_t songEndReached(uint32_t data);

// ---- The queue (see EngineState::syncQueue) -------------------------------------
// Returns 0 when all slots are taken.
int32_t postSyncEvent(uint32_t handle, uint32_t due, uint32_t data, SyncProc callback, uint32_t user);
// cancelSyncEvents(0) empties the whole queue, otherwise the events of one handle;
// either waits for a running delivery of what it removed (unless called from a
// sync callback itself).
void cancelSyncEvents(uint32_t handle);

}  // namespace engine
