// Loading internals shared by the load front end, the format loaders and the
// cell converters. Loaders know the song model and the source reader only.
#pragma once
#include <cstdint>

#include "engine/load/song.h"
#include "engine/load/source.h"

namespace engine {

// ---- Song model -------------------------------------------------------------------

// A zero-filled heap block, or null.
void* AllocateZeroed(uint32_t size);
// trackCount 0 becomes patternCount x channelCount; allocates trackIndex (identity),
// patternRows (all 64) and tracks (all null). False when out of memory or when the
// counts are out of range.
bool AllocatePatternTables(Song* song);
// instrumentCount filler instruments (key map -> own index, defaultPan -1) and
// sampleCount zero-filled samples. False when out of memory.
bool AllocateInstruments(Song* song);
// (FreeSong is declared in engine/internal.h.)
// A frame count or loop point from a 32-bit header field, kept at 0x7FFFFFFF at most.
int32_t ClampFrames(uint64_t value);
// A data offset, kept at 0xFFFFFFFF at most (an offset that far reads nothing).
uint32_t ClampOffset(uint64_t value);

// ---- Front-end helpers --------------------------------------------------------------

// Title from a fixed field of n bytes: trimmed of bytes <= 0x20 at both ends,
// control bytes inside become blanks; null when nothing is left or out of memory.
char* MakeName(const uint8_t* bytes, uint32_t n);
// Decodes every sample's data (false: out of memory).
bool DecodeSamples(Song* song, const Source& module);
// Guard value and tail fade of one decoded sample.
void FinishSample(Song* song, Sample* sample);
// Resonant-filter tables for the current output rate.
void BuildFilterTables(Song* song);
// Channel records, background voices (instrument mode), user volumes and filter
// tables (IT mode) of a loaded song. False when out of memory.
bool FinishSongRecords(Song* song);
// The view of the module inside a UMX package (the package itself otherwise).
Source UnwrapPackage(const Source& package);
// Format pre-check over the first bytes of a large file.
bool FormatPrecheck(const uint8_t* data, uint32_t size);
// Fills `length` values from the IT-compressed blocks at the cursor (zeros where the
// data ends or turns invalid).
void ItDecompress(Source& source, int16_t* out, uint32_t length, uint32_t sampleFlags);

// ---- Cell translation ------------------------------------------------------------

// Tracker-style cells (MOD, MTM, XM): 5 bytes each, channel-major, zero = empty.
// Returns false when a track could not be allocated.
bool ConvertTrackerPattern(Song* song, uint8_t** destination, const uint8_t* cells, int32_t rows);
uint8_t* ConvertTrackerColumn(const uint8_t* cells, int32_t rows);
// Letter-style cells (S3M, IT): 5 bytes each, channel-major, 0xFF = empty.
bool ConvertLetterPattern(uint8_t** destination, const uint8_t* cells, int32_t rows, int32_t channels);

}  // namespace engine
