// Temporary definitions for operations whose parts are not built yet, so that
// the engine links while they are written. Each part deletes its lines here when
// it lands; this file goes away when it is empty.
#include "engine/internal.h"

namespace engine {

// Sequencer.
void resetSong() {}
uint32_t render(void*, uint32_t) { return 0; }
void ScanSongLength() {}

// Effects.
void updateFilter(Channel*, int32_t) {}

// Positions and syncs.
void clearSyncQueue() {}
void recordPosition() {}
void scheduleSync(Sync*, uint32_t) {}
int32_t songEndReached(uint32_t) { return 1; }
void seekSequencer(uint32_t) {}
int32_t MusicGetPosition() { g.errorCode = ErrNoMusic; return -1; }
int32_t MusicSetPosition(uint32_t) { g.errorCode = ErrNoMusic; return -1; }
uint32_t MusicSetSync(uint32_t, uint32_t, SyncProc, uint32_t) { g.errorCode = ErrNoMusic; return 0; }
int32_t MusicRemoveSync(uint32_t) { g.errorCode = ErrNoMusic; return 0; }
int32_t MusicSetPositionScaler(uint32_t) { g.errorCode = ErrNoMusic; return 0; }



}  // namespace engine
