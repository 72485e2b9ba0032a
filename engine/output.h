// The output layer: the wave device and its six buffers, the mixing thread, the
// sync thread's delivery loop, and starting and stopping (output.cpp). Init and
// Free are entry points (engine.h).
#pragma once
#include <cstdint>

namespace engine {

// The attach step: processor check, counter frequency, the engine lock. Init runs
// it too, for callers that use the engine without the attach entry.
void attachEngine();
// Stops the device and waits out a render in progress; clears the play state.
void stopOutput();
// Primes the mixer or the song clock as the mode needs, fills the device's buffers
// and sets the engine playing.
int32_t startPlayback();
// Renders one wave buffer and hands it to the device.
void fillBuffer(int index);
// The audible position: bytes heard since the last stop (Device), the system time
// in ms (NoSound, held while paused) or renderPosition (Decode).
uint32_t outputPosition();

}  // namespace engine
