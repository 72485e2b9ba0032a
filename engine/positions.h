// The positions part: the audible position, seeking, and sync registration
// (positions.cpp). Its entry points are in engine.h.
#pragma once
#include <cstdint>

namespace engine {

// 1 when position (order | row << 16, or 0xFFFF << 16 | seconds) lies inside the song.
int32_t validPlayPosition(uint32_t position);
// Moves the sequencer to an order and row, or to a time in seconds.
void seekSequencer(uint32_t position);
// Forgets every sync registration and releases the list (the detach step: the
// list outlives songs and Free, but not the engine).
void releaseSyncList();

}  // namespace engine
