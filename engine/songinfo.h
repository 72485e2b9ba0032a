// A read-only summary of the loaded song for the programs that link the engine
// directly (the renderer, the terminal player). The window never uses it: it
// reaches the engine only through the image's gate.
#pragma once
#include <cstdint>

namespace engine {

struct SongSummary {
    const char* rules;  // the rule family the song plays by: "MOD", "S3M", "XM" or "IT"
    int32_t channels;
    int32_t orders;
    int32_t patterns;
    int32_t instruments;
    int32_t samples;
};

// Fills `summary` from the loaded song; false (summary untouched) when no song is loaded.
// Call it from the thread that loads and frees songs.
bool GetSongSummary(SongSummary& summary);

}  // namespace engine
