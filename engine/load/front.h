// The load front end: MusicLoad (engine.h) and what the rest of the engine calls
// of it.
#pragma once
#include <cstdint>

namespace engine {

// Applies MusicFlag bits to the engine and the loaded song (MusicLoad, MusicPlayEX).
void ApplyPlayFlags(uint32_t flags);
// True when the first `size` bytes of a large file (a module of `moduleSize` bytes)
// are a module of a known format (or a UMX package).
bool formatPrecheck(const uint8_t* data, uint32_t size, uint32_t moduleSize);

}  // namespace engine
