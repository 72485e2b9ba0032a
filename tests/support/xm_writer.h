// Test-only XM writer: builds Extended Module bytes in code, so that every loader
// edge case can have a small fixture that shows exactly one behaviour.
//
// Every structure is plain data with sensible defaults (a valid version 0x104
// file); fill in what the test is about and call bytes(). Nothing is validated:
// a test may write any header value, including broken ones.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/module_writer.h"

namespace testsupport {

struct XmCell {
    uint8_t note = 0;        // 1..96 = C-0..B-7, 97 = key off
    uint8_t instrument = 0;  // 1-based, 0 = none
    uint8_t volume = 0;      // volume column byte
    uint8_t command = 0;
    uint8_t param = 0;
};

struct XmPattern {
    uint16_t rows = 64;         // written as rows - 1 in one byte for versions below 0x103
    std::vector<XmCell> cells;  // row-major, `channels` per row, grown by cell()
    int channels = 4;           // row width of `cells` (set it before cell())
    bool rawData = false;       // true: `packed` is written as the pattern data
    Bytes packed;               // the raw pattern data when rawData
    int64_t headerLength = -1;  // -1: 9 (8 for versions below 0x103)
    int64_t packedSize = -1;    // -1: the size of the data written
    Bytes headerPadding;        // extra header bytes after the fixed ones

    XmCell& cell(int row, int channel);
};

// Packs cells row by row: a cell with every byte set as five plain bytes, any
// other cell with a leading mask byte.
Bytes xmPackCells(const std::vector<XmCell>& cells);

struct XmEnvelope {
    std::array<std::array<uint16_t, 2>, 12> points{};  // (tick, value)
    uint8_t count = 0;
    uint8_t sustain = 0;
    uint8_t loopStart = 0;
    uint8_t loopEnd = 0;
    uint8_t type = 0;
};

struct XmSample {
    std::string name;         // up to 22 bytes
    int64_t length = -1;      // byte length in the header; -1: data.size()
    uint32_t loopStart = 0;   // bytes
    uint32_t loopLength = 0;  // bytes
    uint8_t volume = 64;
    int8_t finetune = 0;
    uint8_t type = 0;  // bits 0..1 loop, bit 4 16-bit, bit 5 stereo
    uint8_t pan = 0x80;
    int8_t relativeNote = 0;
    uint8_t packing = 0;  // 0xAD = 4-bit ADPCM
    Bytes data;           // raw bytes written as the sample's data
};

struct XmInstrument {
    std::string name;  // up to 22 bytes
    uint8_t type = 0;
    int64_t headerSize = -1;   // -1: 263 with samples, 33 without
    int32_t sampleCount = -1;  // -1: samples.size() (the header field)
    uint32_t sampleHeaderSize = 40;
    std::array<uint8_t, 96> keyMap{};  // sample number per key
    XmEnvelope volumeEnvelope;
    XmEnvelope panEnvelope;
    uint8_t vibratoType = 0, vibratoSweep = 0, vibratoDepth = 0, vibratoRate = 0;
    uint16_t fadeout = 0;
    uint8_t byte208 = 0, byte209 = 0, byte214 = 0;  // extra header bytes (offsets in the second part)
    std::vector<XmSample> samples;
};

struct XmFile {
    std::string title;                                 // up to 20 bytes
    std::string trackerName = "PellumoTestWriter   ";  // 20 bytes
    uint16_t version = 0x104;
    uint32_t headerSize = 276;  // from offset 60; the order table is padded to it
    int32_t songLength = -1;    // -1: orders.size()
    uint16_t restart = 0;
    uint16_t channels = 4;
    int32_t patternCount = -1;     // -1: patterns.size()
    int32_t instrumentCount = -1;  // -1: instruments.size()
    uint16_t flags = 1;            // bit 0: linear slides
    uint16_t speed = 6;
    uint16_t bpm = 125;
    std::vector<uint8_t> orders{0};  // up to 256
    std::vector<XmPattern> patterns{XmPattern{}};
    std::vector<XmInstrument> instruments;

    // A pattern of this file's width (its cells sized for `channels`).
    XmPattern& pattern(size_t index);
    Bytes bytes() const;
};

// Delta coding of XM sample data (each value stored as its difference from the one before).
Bytes xmDelta8(const std::vector<int8_t>& values);
Bytes xmDelta16(const std::vector<int16_t>& values);

}  // namespace testsupport
