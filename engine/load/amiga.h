// The Amiga module layout that the MOD family shares: 30-byte sample headers,
// 4-byte pattern cells holding an Amiga period, patterns of 64 rows, and sample
// data stored one sample after the other behind the patterns. Numbers are
// big-endian; lengths count 2-byte words.
//
// The MOD loader reads these parts through here, and so can the loaders of its
// relatives.
#pragma once
#include <cstdint>

#include "engine/load/source.h"
#include "engine/records/song.h"
#include "engine/records/track.h"

namespace engine {

// One sample header, 30 bytes.
struct ModSampleHeader {
    uint8_t name[22];
    uint16_t length;      // in words; one word or none: no sample
    uint8_t finetune;     // low nibble: -8..7
    uint8_t volume;       // 0..64
    uint16_t loopStart;   // in words (in bytes in 15-sample Soundtracker modules)
    uint16_t loopLength;  // in words; one word or none: no loop
};

// The module header, 1084 bytes; the 15-sample layout ("N.T.") keeps the same offsets.
struct ModHeader {
    uint8_t title[20];
    ModSampleHeader samples[31];  // offset 20
    uint8_t orderCount;           // 950: 1..128
    uint8_t restartOrder;         // 951: 127 and up means none
    uint8_t orders[128];          // 952
    uint8_t signature[4];         // 1080
};

constexpr uint32_t ModHeaderBytes = 1084;
constexpr uint32_t ModSignatureOffset = 1080;
constexpr int32_t ModRows = 64;
// A pattern cell: sample number high nibble and period high nibble, period low
// byte, sample number low nibble and command, parameter.
constexpr uint32_t ModCellBytes = 4;
constexpr uint32_t ModSampleHeaderBytes = 30;

// The song fields every module of the family starts with: channelCount, speed 6,
// tempo 125, global volume 64, MOD rules and Amiga panning (left, right, right,
// left, and again).
void startModSong(Song& song, int32_t channels);

// A big-endian word at the cursor.
uint16_t readBe16(Source& source);
void readModSampleHeader(Source& source, ModSampleHeader& h);
void readModHeader(Source& source, ModHeader& h);
// The highest of the 128 order entries (those beyond the song length count too).
int32_t highestOrder(const uint8_t* orders);

// Amiga period to the tracker-style note byte (C-0 = 1); 0 = no note.
uint8_t modPeriodToNote(uint32_t period);
// The sample number of a 4-byte cell (0 = none) and its 12-bit period.
uint8_t modCellInstrument(const uint8_t* bytes);
uint32_t modCellPeriod(const uint8_t* bytes);
// One 4-byte cell as a tracker-style cell (5 bytes, volume column 0).
void unpackModCell(const uint8_t* bytes, uint8_t* cell);

// Changes a tracker-style cell's command where a format's commands differ from
// the MOD numbering (null: none differ).
using ModCellRule = void (*)(uint8_t* cell);

// Reads song.patternCount patterns from the cursor into song.tracks. Each pattern
// is stored as song.channelCount / storedChannels blocks, one after the other, each
// of 64 rows of storedChannels cells; block b holds channels b x storedChannels and
// up. Each pattern's bytes are taken as one bounded run; the cells past the end of
// the file read as empty, and a cell cut by it reads its missing bytes as zeros.
// False when out of memory.
bool readModPatterns(Source& source, Song& song, TrackBuilder& builder, int32_t storedChannels, ModCellRule rule);

// The samples from 31-sample-layout headers, with MOD loop and fine-tune rules;
// their data follows one another from `offset` on (packed samples start with
// "ADPCM" and a 16-byte delta table). Without `finetunes` the header's fine-tune
// byte means something else to the tracker and every sample plays untuned.
void placeModSamples(const Source& source, Song& song, const ModSampleHeader* headers, uint64_t offset, bool finetunes);

}  // namespace engine
