// Loading internals shared by the load front end, the format loaders and the
// cell converters. Loaders know the song model and the source reader only.
#pragma once
#include <cstdint>

#include "engine/load/song.h"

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

// ---- Source reader: the one bounds-checked view of the module bytes ----------------

struct LoadState {
    const uint8_t* sourceData;
    uint32_t sourceSize;
    uint32_t sourcePos;
    uint32_t skipSampleDecode;
};
extern LoadState ld;

// Points the reader at `size` bytes; cursor 0.
void SourceOpen(const uint8_t* data, uint32_t size);
// Moves the cursor to position when it is below sourceSize (true), else false.
bool SourceSeek(uint32_t position);
// The byte at the cursor (advancing), or 0 at or beyond the end (not advancing).
uint8_t SourceReadByte();
// Copies n bytes to destination, zero-filling what lies beyond the end; returns
// the count copied from the source.
uint32_t SourceRead(void* destination, uint32_t n);
// Advances the cursor by n (saturating); later reads beyond the end yield zeros.
void SourceSkip(uint32_t n);
// Bytes left after the cursor (0 at or beyond the end).
uint32_t SourceAvailable();
// Little- and big-endian helpers built on SourceRead (missing bytes read as 0).
uint16_t SourceReadLe16();
uint32_t SourceReadLe32();
uint16_t SourceReadBe16();
// A byte at an absolute offset without moving the cursor (0 beyond the end).
uint8_t SourcePeek(uint32_t offset);

// ---- Front-end helpers --------------------------------------------------------------

// Title from a fixed field of n bytes: trimmed of bytes <= 0x20 at both ends,
// control bytes inside become blanks; null when nothing is left or out of memory.
char* MakeName(const uint8_t* bytes, uint32_t n);
// Decodes every sample's data (false: out of memory).
bool DecodeSamples(Song* song);
// Guard value and tail fade of one decoded sample.
void FinishSample(Song* song, Sample* sample);
// Resonant-filter tables for the current output rate.
void BuildFilterTables(Song* song);
// Channel records, background voices (instrument mode), user volumes and filter
// tables (IT mode) of a loaded song. False when out of memory.
bool FinishSongRecords(Song* song);
// Moves the reader's view onto the module inside a UMX package (no-op otherwise).
void UnwrapPackage();
// Format pre-check over the first bytes of a large file.
bool FormatPrecheck(const uint8_t* data, uint32_t size);
// Fills `length` values from the IT-compressed blocks at the cursor (zeros where the
// data ends or turns invalid).
void ItDecompress(int16_t* out, uint32_t length, uint32_t sampleFlags);

// ---- Format detectors and loaders ---------------------------------------------------

bool DetectXm();
bool DetectMod();
bool DetectMtm();
bool DetectS3m();
bool DetectIt();
bool LoadMod(Song* song);
bool LoadMtm(Song* song);
bool LoadXm(Song* song);
bool LoadIt(Song* song);
bool LoadS3m(Song* song);

// Channels given by a MOD signature (0 = not a MOD signature).
int32_t ModSignatureChannels(const uint8_t* signature);

// ---- Cell translation ------------------------------------------------------------

// Tracker-style cells (MOD, MTM, XM): 5 bytes each, channel-major, zero = empty.
// Returns false when a track could not be allocated.
bool ConvertTrackerPattern(Song* song, uint8_t** destination, const uint8_t* cells, int32_t rows);
uint8_t* ConvertTrackerColumn(const uint8_t* cells, int32_t rows);
// Letter-style cells (S3M, IT): 5 bytes each, channel-major, 0xFF = empty.
bool ConvertLetterPattern(uint8_t** destination, const uint8_t* cells, int32_t rows, int32_t channels);

}  // namespace engine
