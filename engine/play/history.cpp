// Position history and sync events: the row stamps that MusicGetPosition maps the
// audible position back with, and the queue of sync events the sync thread delivers
// (output.cpp) once their position is heard.
#include "engine/play/history.h"

namespace engine {

using namespace platform;

// ---- Position history ----------------------------------------------------------------

// The history is written by the rendering thread and read by MusicGetPosition on
// the caller's thread without the lock: a mark's order and row are published by
// its stamp, and the marks by the index.
void recordPosition() {
    const int32_t index = g.positionHistoryIndex;
    PositionMark* mark = &g.positionHistory[index];
    __atomic_store_n(&mark->order, static_cast<uint8_t>(seq.order), __ATOMIC_RELAXED);
    __atomic_store_n(&mark->row, static_cast<uint8_t>(seq.row), __ATOMIC_RELAXED);
    __atomic_store_n(&mark->stamp, g.renderPosition, __ATOMIC_RELEASE);
    const int32_t next = (index + 1) % PositionHistorySize;
    __atomic_store_n(&g.positionHistory[next].stamp, 0xFFFFFFFFu, __ATOMIC_RELEASE);
    __atomic_store_n(&g.positionHistoryIndex, next, __ATOMIC_RELEASE);
}

void clearPositionHistory() {
    __atomic_store_n(&g.positionHistoryIndex, 0, __ATOMIC_RELEASE);
    for (PositionMark& mark : g.positionHistory) {
        __atomic_store_n(&mark.stamp, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&mark.order, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
        __atomic_store_n(&mark.row, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
    }
}

// ---- Sync events ------------------------------------------------------------------------

void scheduleSync(Sync* sync, uint32_t data) {
    const uint32_t due =
        g.outputMode == OutputDevice ? g.renderPosition + (g.tickFramesLeft << g.frameShift) : g.renderPosition;
    if (!postSyncEvent(sync->handle, due, data, sync->callback, sync->user)) return;  // queue full: dropped
    if (sync->flags & SyncOnce) sync->type = -1;
}

int32_t songEndReached(uint32_t data) {
    for (uint32_t i = 0; i < g.syncCount; ++i)
        if (g.syncList[i].type == SyncEnd) scheduleSync(&g.syncList[i], data);
    if (!g.loopSong) {
        seq.songEnded = 1;
        return 1;
    }
    return 0;
}

int32_t postSyncEvent(uint32_t handle, uint32_t due, uint32_t data, SyncProc callback, uint32_t user) {
    if (handle == 0) return 0;
    for (int i = 0; i < SyncQueueSize; ++i) {
        SyncEvent* event = &g.syncQueue[i];
        if (__atomic_load_n(&event->handle, __ATOMIC_ACQUIRE) != 0) continue;
        __atomic_store_n(&event->due, due, __ATOMIC_RELAXED);
        __atomic_store_n(&event->data, data, __ATOMIC_RELAXED);
        __atomic_store_n(&event->callback, callback, __ATOMIC_RELAXED);
        __atomic_store_n(&event->user, user, __ATOMIC_RELAXED);
        __atomic_store_n(&event->handle, handle, __ATOMIC_RELEASE);
        // The sync thread may be asleep for a while: have it look at the new event now.
        eventRaise(&g.syncWake);
        return 1;
    }
    return 0;
}

void cancelSyncEvents(uint32_t handle) {
    for (int i = 0; i < SyncQueueSize; ++i) {
        SyncEvent* event = &g.syncQueue[i];
        uint32_t current = __atomic_load_n(&event->handle, __ATOMIC_SEQ_CST);
        if (current == 0 || (handle != 0 && current != handle)) continue;
        __atomic_compare_exchange_n(&event->handle, &current, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    // A callback of the removed events may be running right now; wait it out,
    // unless this is that callback calling back into the engine.
    if (threadIsCurrent(&g.syncThread)) return;
    for (;;) {
        uint32_t delivering = __atomic_load_n(&g.syncDelivering, __ATOMIC_SEQ_CST);
        if (delivering == 0 || (handle != 0 && delivering != handle)) break;
        sleepMs(1);
    }
}

}  // namespace engine
