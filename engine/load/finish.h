// Finishing a loaded song: the checks the playback layers rely on, and the records
// the song needs to play.
#pragma once
#include "engine/records/song.h"

namespace engine {

// Checks what the playback layers rely on and keeps envelopes and samples inside
// their limits; false turns the load into a failure.
bool checkLoadedSong(Song& song);
// Resonant-filter tables for the current output rate.
void BuildFilterTables(Song& song);
// Channel records, background voices (instrument mode), user volumes and filter
// tables (IT mode) of a loaded song. False when out of memory.
bool finishSongRecords(Song& song);

}  // namespace engine
