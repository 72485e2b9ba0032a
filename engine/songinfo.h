// What the programs that link the engine directly (the renderer, the terminal
// player) may learn about the loaded song and set beyond the entry points. The
// window never uses it: it reaches the engine only through the image's gate.
#pragma once
#include <cstdint>

namespace engine {

struct SongSummary {
    const char* rules;   // the rule family the song plays by: "MOD", "S3M", "XM" or "IT"
    const char* packer;  // the packer of a packed module ("ProPacker 1.0", ...), or null
    int32_t channels;
    int32_t orders;
    int32_t patterns;
    int32_t instruments;
    int32_t samples;
    // Samples whose data the file lacks: wholly (it lies past the end of a file cut
    // short) or in part. What is missing plays as silence.
    int32_t samplesPastEnd;
    int32_t samplesCutShort;
};

// One of the songs a module holds: order lists often carry several (a game's
// tunes), split by end markers or left where the first song never goes.
struct Subsong {
    int32_t startOrder;  // the order it starts at
    uint32_t frames;     // its length once through in output frames; 0 when it never ends
};

// Fills `summary` from the loaded song; false (summary untouched) when no song is loaded.
// Call it from the thread that loads and frees songs.
bool GetSongSummary(SongSummary& summary);

// The loaded song's message, its lines ending in '\n' ("" when it has none, null
// without a song), and the names of its instruments and samples, by index from 0
// ("" for one without a name, null past the last). Only XM songs and IT songs in
// instrument mode have instruments of their own; the others list none (null at 0).
// 8-bit text as the module holds it; valid until the song is freed.
const char* GetSongMessage();
const char* GetInstrumentName(int32_t index);
const char* GetSampleName(int32_t index);

// Finds the songs of the loaded module, at most `capacity` of them, in order: the
// first starts at order 0, each next one at the first order (naming a pattern) that
// no song before it reached. Each is measured as the length scan measures the
// first: until it ends or comes back to a row some song has played. Leaves the
// song at its start. Returns how many it stored (0 without a song).
int32_t FindSubsongs(Subsong* found, int32_t capacity);

// Widens or narrows the loaded song's stereo output: the difference between the
// sides is kept at `percent` (0 mono, 100 as the song mixes, the default, up to
// 200). Applies from the next sound mixed, until the next load. False without a
// song or with a percent outside 0..200.
bool SetStereoWidth(int32_t percent);

}  // namespace engine
