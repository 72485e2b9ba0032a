// The song model's helpers: what loaders and the front end use to build a Song,
// and its release.
#pragma once
#include <cstdint>

#include "engine/records/song.h"

namespace engine {

// A zero-filled heap block, or null.
void* AllocateZeroed(uint32_t size);
// trackCount 0 becomes patternCount x channelCount; allocates trackIndex (identity),
// patternRows (all 64) and tracks (all null). False when out of memory or when the
// counts are out of range.
bool AllocatePatternTables(Song& song);
// instrumentCount filler instruments (key map -> own index, defaultPan -1) and
// sampleCount zero-filled samples. False when out of memory.
bool AllocateInstruments(Song& song);
// Derives the song's behaviour words from its SongFlag bits: the one place that
// says which files play by which rule.
void setBehaviours(Song& song);
// Releases the song and everything it owns (null is ignored).
void FreeSong(Song* song);

// Title from a fixed field of n bytes: trimmed of bytes <= 0x20 at both ends,
// control bytes inside become blanks; null when nothing is left or out of memory.
char* MakeName(const uint8_t* bytes, uint32_t n);
// The same text into a fixed field of 32 bytes (at most 31 kept, NUL-terminated;
// "" when nothing is left).
void copyName(char (&to)[32], const uint8_t* bytes, uint32_t n);
// A frame count or loop point from a 32-bit header field, kept at 0x7FFFFFFF at most.
int32_t clampFrames(uint64_t value);
// A data offset, kept at 0xFFFFFFFF at most (an offset that far reads nothing).
uint32_t clampOffset(uint64_t value);
// Turns the sample data offsets, so far counted from the end of the patterns, into
// offsets in the module: the patterns end at `base`.
void placeSampleDataAfter(Song& song, uint64_t base);

}  // namespace engine
