// The audible position and seeking (positions.cpp). Its entry points are in engine.h.
#pragma once
#include <cstdint>

namespace engine {

// 1 when position (order | row << 16, or 0xFFFF << 16 | seconds) lies inside the song.
int32_t validPlayPosition(uint32_t position);
// Moves the sequencer to an order and row, or to a time in seconds.
void seekSequencer(uint32_t position);

}  // namespace engine
