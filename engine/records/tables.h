// The lookup tables the sequencer, the notes and the effects share (tables.cpp).
// Init builds them; integer entries are the exact value plus 0.5, truncated.
#pragma once
#include <cstdint>

namespace engine {

extern int32_t sineTable[128];        // 256 sin(i pi / 128)
extern int32_t linearFreqTable[769];  // 8363 x 65536 x 2^(i / 768)
extern float linearFreqFloat[769];    // 2^(i / 768)
extern int32_t periodTable[112];      // 27392 x 2^((8 - i) / 96)
extern float semitoneFineStep;        // 2^(1 / 1536)

// A number 0..32767 from the engine's random source: the C library's rand(), so
// a song seeded the same way plays the same random waveforms and swings.
int32_t engineRandom();

void buildTables();

}  // namespace engine
