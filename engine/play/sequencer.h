// The sequencer: ticks, rows and orders, song end and looping, render, and the
// length scan (sequencer.cpp, scan.cpp).
#pragma once
#include <cstdint>

#include "engine/records/song.h"

namespace engine {

// Puts the song at its start: the play position block and every channel record.
void resetSong();
// Renders `bytes` bytes (a multiple of the frame size) at destination, cut at tick
// boundaries; without a destination runs the song clock 200 ms ahead of the system
// clock (NoSound). Returns the bytes written.
uint32_t render(void* destination, uint32_t bytes);
// Measures the song and records the seek snapshots.
void ScanSongLength();
// MOD songs: every channel and sample back at its default panning, or all centred.
void setModPanning(Song& song, bool centred);

// Runs one tick of the song; 1 if the song ticked, 0 if nothing was processed.
int32_t runTick();
// Leaves the current row. scanning = 1 while the length scan or a time seek walks
// the song: the song's end then never stops anything and no syncs are scheduled.
void advanceRow(int32_t scanning);
// Output frames of one tick at the current tempo.
uint32_t framesPerTick();
// The one rule for a tick's length: frames of `rate` Hz in one tick at `tempo`
// (2.5 s / tempo, or `tempo` Amiga timer steps with AmigaTimerTempo; a tempo of 0
// counts as 125). At least 1 frame, so time always moves, and at most 0x7FFFFFFF.
uint32_t tickLength(const Song* song, int32_t tempo, uint32_t rate);
// Puts the song's own speed and tempo in place (6 and 125 where it gives none).
void startSpeedAndTempo(const Song& song);
// Points the channels at the rows of the current order and row without applying
// the row's flow commands (after a time seek restored a snapshot).
void pointChannelsAtRow();
// Rows of the pattern at an order entry; 0 when the entry names no pattern.
int32_t orderRows(const Song& song, int32_t order);

}  // namespace engine
