// Sync registrations: MusicSetSync and MusicRemoveSync keep the sync list that
// the sequencer schedules events from (engine/play/history.h).
#include "engine/syncs.h"

#include <stdlib.h>

#include "engine/play/history.h"
#include "engine/play/sequencer.h"
#include "engine/records/state.h"

namespace engine {

using namespace platform;

namespace {

constexpr uint32_t HandleTag = 0xA0000000u;

// Takes a free record of the sync list, growing it when none is free.
Sync* newSyncRecord() {
    for (uint32_t i = 0; i < g.syncCount; ++i)
        if (g.syncList[i].type == -1) return &g.syncList[i];
    if (g.syncCount == g.syncCapacity) {
        const uint32_t capacity = g.syncCapacity != 0 ? g.syncCapacity * 2 : 8;
        Sync* grown = static_cast<Sync*>(realloc(g.syncList, sizeof(Sync) * capacity));
        if (grown == nullptr) return nullptr;
        g.syncList = grown;
        g.syncCapacity = capacity;
    }
    return &g.syncList[g.syncCount++];
}

bool validSyncParameter(const Song& song, uint32_t type, uint32_t parameter) {
    switch (type) {
    case SyncPosition: {
        const uint32_t order = parameter & 0xFFFF, row = parameter >> 16;
        if (order == 0xFFFF) return true;
        if (order >= static_cast<uint32_t>(song.orderCount)) return false;
        // An order entry that names no pattern has no rows: only the row wildcard fits.
        return row == 0xFFFF || row < static_cast<uint32_t>(orderRows(song, static_cast<int32_t>(order)));
    }
    case SyncInstrument: {
        const uint32_t instrument = parameter & 0xFFFF;
        return instrument >= 1 && instrument <= static_cast<uint32_t>(song.instrumentCount);
    }
    case SyncEnd: return true;
    case SyncCommand: return parameter <= 1;
    default: return false;
    }
}

}  // namespace

uint32_t MusicSetSync(uint32_t typeAndFlags, uint32_t parameter, SyncProc callback, uint32_t user) {
    if (!songLoaded()) return 0;
    const Song* song = g.currentSong;
    if (!g.syncThreadRun) {
        g.errorCode = ErrNoSyncThread;
        return 0;
    }
    const uint32_t type = typeAndFlags & 0xFFFFFF;
    if (type > SyncCommand) {
        g.errorCode = ErrSyncType;
        return 0;
    }
    if (!validSyncParameter(*song, type, parameter)) {
        g.errorCode = ErrParameter;
        return 0;
    }
    lockEnter(&g.engineLock);
    Sync* sync = newSyncRecord();
    if (sync == nullptr) {
        lockLeave(&g.engineLock);
        g.errorCode = ErrMemory;
        return 0;
    }
    g.syncHandleCounter += 1;
    sync->handle = HandleTag | g.syncHandleCounter;
    sync->type = static_cast<int32_t>(type);
    sync->parameter = parameter;
    sync->flags = typeAndFlags & 0xFF000000u;
    sync->callback = callback;
    sync->user = user;
    const uint32_t handle = sync->handle;
    lockLeave(&g.engineLock);
    g.errorCode = ErrOk;
    return handle;
}

int32_t MusicRemoveSync(uint32_t handle) {
    if (!songLoaded()) return 0;
    // Under the lock, so that a render cannot schedule the sync meanwhile.
    lockEnter(&g.engineLock);
    Sync* found = nullptr;
    for (uint32_t i = 0; i < g.syncCount; ++i)
        if (g.syncList[i].handle == handle && g.syncList[i].type != -1) found = &g.syncList[i];
    if (found != nullptr) found->type = -1;
    lockLeave(&g.engineLock);
    if (found == nullptr) {
        g.errorCode = ErrNoSync;
        return 0;
    }
    // Clears its queued events and waits out a delivery in progress.
    cancelSyncEvents(handle);
    g.errorCode = ErrOk;
    return 1;
}

void releaseSyncList() {
    lockEnter(&g.engineLock);
    free(g.syncList);
    g.syncList = nullptr;
    g.syncCount = 0;
    g.syncCapacity = 0;
    lockLeave(&g.engineLock);
}

}  // namespace engine
