// Test-only IT writer: builds IT module bytes in code, so that each loader edge case
// gets a small fixture showing one behaviour. Plain data with sensible defaults; any
// header value may be written, including broken ones. Also a bit writer for
// hand-made IT-compressed sample blocks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/module_writer.h"

namespace testsupport {

// Envelope of the new instrument layout (82 bytes).
struct ItEnvelope {
    uint8_t flags = 0;   // IT bits: 0 on, 1 loop, 2 sustain loop, 3 carry, 7 filter
    int nodeCount = -1;  // -1: nodes.size()
    uint8_t loopBegin = 0, loopEnd = 0, sustainBegin = 0, sustainEnd = 0;
    std::vector<std::pair<int8_t, uint16_t>> nodes;  // (value, tick), at most 25 written
};

struct ItInstrument {
    // New layout (compatible version 0x200 and later).
    uint8_t newNoteAction = 0, duplicateCheckType = 0, duplicateCheckAction = 0;
    uint16_t fadeout = 0;
    int8_t pitchPanSeparation = 0;
    uint8_t pitchPanCentre = 60;
    uint8_t globalVolume = 128;
    uint8_t defaultPan = 32 | 0x80;  // bit 7: not used
    uint8_t randomVolume = 0, randomPan = 0;
    uint8_t filterCutoff = 0, filterResonance = 0, midiChannel = 0;
    ItEnvelope volume, pan, pitch;
    // Key map: (note, 1-based sample); default key k plays note k with sample 1.
    std::array<std::pair<uint8_t, uint8_t>, 120> keys;
    // Old layout (compatible version below 0x200) only.
    uint8_t oldEnvelopeFlags = 0;
    uint8_t oldLoopBegin = 0, oldLoopEnd = 0, oldSustainBegin = 0, oldSustainEnd = 0;
    std::vector<std::pair<uint8_t, uint8_t>> oldNodes;  // (tick, value); a 0xFF tick ends the list

    ItInstrument();
};

struct ItSample {
    uint8_t globalVolume = 64;
    uint8_t flags = 0x01;  // 0 has data, 1 16-bit, 2 stereo, 3 compressed, 4 loop, 5 sustain, 6/7 ping-pong
    uint8_t volume = 64;
    uint8_t convert = 0x01;  // bit 0 signed, bit 2 IT 2.15 compression; 0xFF = ADPCM
    uint8_t pan = 32;        // bit 7: use
    uint32_t length = 0;     // frames
    uint32_t loopBegin = 0, loopEnd = 0, c5speed = 8363, sustainBegin = 0, sustainEnd = 0;
    uint8_t vibratoSpeed = 0, vibratoDepth = 0, vibratoSweep = 0, vibratoType = 0;
    Bytes data;               // raw bytes placed after the patterns
    int64_t dataOffset = -1;  // -1: where `data` is written
};

// A packed pattern built entry by entry.
struct ItPattern {
    uint16_t rows = 64;   // the row count written in the pattern header
    bool present = true;  // false: offset 0 (an empty pattern)
    Bytes packed;         // entries and row ends written so far
    int rowsEnded = 0;

    // One entry for a 0-based channel. With `mask` >= 0 the entry carries a new mask
    // byte (bit 7 of the channel byte); -1 reuses the channel's previous mask.
    // `values` are the bytes the mask calls for, in file order.
    ItPattern& entry(int channel, int mask, const Bytes& values);
    // A full cell: note, instrument, volume (0xFF: none), command letter 1..26 (0: none).
    ItPattern& cell(int channel, int note, int instrument, int volume = -1, int command = 0, int param = 0);
    ItPattern& endRow();
    // The rows' bytes; rows not yet ended are ended (empty).
    Bytes bytes() const;
};

struct ItFile {
    std::string title = "it test";
    uint16_t createdWith = 0x214;
    uint16_t compatibleVersion = 0x214;
    uint16_t flags = 0x01 | 0x08;  // stereo, linear slides
    uint16_t special = 0x06;
    uint8_t globalVolume = 128, mixVolume = 48, speed = 6, tempo = 125, separation = 128;
    std::array<uint8_t, 64> channelPan;
    std::array<uint8_t, 64> channelVolume;
    std::vector<uint8_t> orders = {0};
    int instrumentCount = -1;  // header count; -1: instruments.size()
    int sampleCount = -1;
    int patternCount = -1;
    std::vector<ItInstrument> instruments;  // written only with flag 0x04 set in `flags`
    std::vector<ItSample> samples;
    std::vector<ItPattern> patterns;
    uint16_t historyEntries = 0;      // 8 bytes each, written as zeros
    std::vector<std::string> macros;  // with special bit 3: 9 + 16 + 128 texts

    ItFile();
    Bytes bytes() const;
};

// Bits of an IT-compressed block, least significant bit first.
struct ItBits {
    Bytes out;
    uint32_t bit = 0;
    ItBits& put(uint32_t value, uint32_t width);
    // The block with its 16-bit size in front.
    Bytes block() const;
};

// A simple compressor that keeps the start width (9 or 17 bits) for every value:
// the deltas of `values` (8-bit samples given as -128..127, 16-bit as -32768..32767),
// integrated twice when it215 is set. Splits into blocks of 0x8000 / 0x4000 values.
Bytes itCompress(const std::vector<int32_t>& values, bool sixteenBit, bool it215);

}  // namespace testsupport
