// The module a packer's file unpacks to: a 4-channel module of 31 samples under
// "M.K." (the 1084-byte header, 64-row patterns of 4-byte cells, then the sample
// data one sample after the other), written into a growable byte buffer that the
// header's own limits cap: 128 patterns and 31 samples of 65535 words.
//
// Every unpacker writes through these calls only: a write past the cap or out of
// memory marks the buffer failed and is dropped, so no unpacker writes outside it.
#pragma once
#include <cstdint>

#include "engine/load/source.h"

namespace engine {

constexpr uint32_t MkHeaderBytes = 1084;
constexpr uint32_t MkPatternBytes = 1024;
constexpr int32_t MkRows = 64;
constexpr int32_t MkChannels = 4;
constexpr int32_t MkSamples = 31;
constexpr int32_t MkMaxPatterns = 128;
constexpr uint32_t MkMaxSampleBytes = 0x1FFFE;
constexpr uint32_t ModOutCap = MkHeaderBytes + MkMaxPatterns * MkPatternBytes + MkSamples * MkMaxSampleBytes;

struct ModOut {
    uint8_t* data;
    uint32_t size;      // bytes written
    uint32_t capacity;  // bytes allocated
    bool failed;        // a write went past the cap or found no memory
};

// One sample header of the module, counts in words.
struct OutSample {
    uint16_t length;
    uint8_t finetune;  // 0..15
    uint8_t volume;    // 0..64
    uint16_t loopStart;
    uint16_t loopLength;  // 0 or 1: no loop
};

// Starts the module: a zero header with every sample's loop length at one word,
// the restart byte at 127 and the signature. False when out of memory.
bool modOutOpen(ModOut& out);
void modOutFree(ModOut& out);
// Appends `bytes` zero bytes and returns them (null, and the buffer failed, when
// they would pass the cap or no memory is left). The pointer holds until the next
// append.
uint8_t* modOutGrow(ModOut& out, uint32_t bytes);

// Header fields; text is copied from the source and cut at its field.
void modOutTitle(ModOut& out, const Source& source, uint64_t offset, uint32_t length);
void modOutSampleName(ModOut& out, int32_t index, const Source& source, uint64_t offset, uint32_t length);
void modOutSample(ModOut& out, int32_t index, const OutSample& sample);
// The song: `count` order entries from `orders` (the rest of the 128 stay 0), of
// which the first `length` are played.
void modOutSong(ModOut& out, const uint8_t* orders, int32_t count, int32_t length, uint8_t restart);
// The header's sample of `index` as written (for the data copy).
OutSample modOutSampleOf(const ModOut& out, int32_t index);

// Appends one empty pattern and returns its 1024 bytes (null when failed).
uint8_t* modOutPattern(ModOut& out);
// Writes one cell of a pattern: sample 0..31 (0: none), a 12-bit period (0: no
// note), command 0..15 and parameter.
void mkCell(uint8_t* pattern, int32_t row, int32_t channel, uint32_t sample, uint32_t period, uint32_t command,
            uint32_t parameter);
// The 4 bytes of a cell, for packers that store them as they are.
uint8_t* mkCellBytes(uint8_t* pattern, int32_t row, int32_t channel);

// Appends `bytes` of sample data from `offset` of the source: as many of them as
// the source holds (a file cut short leaves the module short too).
void modOutSampleData(ModOut& out, const Source& source, uint64_t offset, uint32_t bytes);
// Appends every sample's data, their header lengths one after the other from `offset`.
void modOutAllSampleData(ModOut& out, const Source& source, uint64_t offset);
// Bytes of sample data the header's 31 samples hold.
uint64_t modOutSampleBytes(const ModOut& out);

// Big-endian values at an offset of the source (0 beyond its end).
uint32_t peekBe16(const Source& source, uint64_t offset);
uint32_t peekBe32(const Source& source, uint64_t offset);

// A sample header a tracker could have written: volume 0..64, fine tune 0..15 and
// a loop that ends inside the sample (`slack` words past its end allowed).
bool plausibleSample(const OutSample& sample, uint32_t slack);

// The 8-byte sample header most packers keep (length, fine tune, volume, loop start
// and loop length), at `offset`.
OutSample peekSample8(const Source& source, uint64_t offset);
// True when the `count` 8-byte headers from `offset` are plausible (loops `slack`
// words past the end allowed) and some sample has data; their data bytes go to
// *bytes.
bool plausibleSamples8(const Source& source, uint64_t offset, int32_t count, uint32_t slack, uint64_t* bytes);
// The highest of `count` order entries at `offset`, plus one: the patterns they name.
int32_t patternsNamed(const Source& source, uint64_t offset, uint32_t count);
// The 4 bytes at `offset` (zeros beyond the end).
void peekCell(const Source& source, uint64_t offset, uint8_t* cell);

// True when a file of `source.size` bytes can be the module whose non-sample
// parts end at `dataEnd` and whose samples hold `sampleBytes`: all of it (a few
// bytes may be missing at the end of the last sample) and at most a few KiB behind
// it. A view cut short of the file cannot tell and passes.
bool fitsFile(const Source& source, uint64_t dataEnd, uint64_t sampleBytes);

// True when the 4 bytes of a cell are a cell of the module: a sample of 0..31 and a
// period of 0 or one of the trackers' octaves.
bool plausibleMkCell(const uint8_t* cell);

// Periods of the notes C-1 to B-3 (index 0 to 35) at fine tune 0, with an octave
// below (-12..-1) and above (36..47) for the packers that keep one; 0 outside.
uint32_t notePeriod(int32_t index);
// The note index of a period the table holds exactly (NoNoteIndex: none).
constexpr int32_t NoNoteIndex = -100;
int32_t periodIndex(uint32_t period);

// A volume-slide parameter stored as a signed byte, positive sliding up, as the
// module's xy (x up, y down).
uint8_t slidePositiveUp(uint8_t parameter);
// The same with the sign the other way round: positive slides down.
uint8_t slidePositiveDown(uint8_t parameter);

}  // namespace engine
