// Test-only S3M writer: builds Scream Tracker 3 module bytes in code, so that
// every loader edge case can have a small fixture that shows one behaviour.
//
// Plain data with sensible defaults: fill in what the test is about and call
// bytes(). Nothing is validated; every header value may be written broken.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/module_writer.h"

namespace testsupport {

struct S3mSample {
    uint8_t type = 1;     // 1 = PCM sample, 2.. = AdLib
    std::string name;     // up to 28 bytes
    uint32_t length = 0;  // frames
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
    uint8_t volume = 64;
    uint8_t packing = 0;                  // 4 = ADPCM
    uint8_t flags = 0;                    // 1 loop, 2 stereo, 4 16-bit
    uint32_t middleC = 8363;              // Hz
    std::string signature = "SCRS";       // the 4 bytes at 0x4C
    Bytes data;                           // raw bytes written at the data pointer
    std::optional<uint32_t> dataPointer;  // data offset / 16 (24 bits); default: where
                                          // bytes() put `data`, 0 when it is empty
};

// One entry of a packed row. A part is written when it is set.
struct S3mEntry {
    uint8_t channel = 0;                // 0..31
    std::optional<uint8_t> note;        // written with `instrument` (0 when unset)
    std::optional<uint8_t> instrument;  // written with `note` (0xFF when unset)
    std::optional<uint8_t> volume;
    std::optional<uint8_t> command;  // written with `param`
    uint8_t param = 0;
};

struct S3mPattern {
    std::array<std::vector<S3mEntry>, 64> rows{};
    bool stored = true;  // false: parapointer 0 (an empty pattern)
    Bytes raw;           // when not empty: written instead of the packed rows
                         // (after the 2-byte length)
};

// Letter 'A'..'Z' as an S3M command byte.
constexpr uint8_t s3mCommand(char c) { return static_cast<uint8_t>(c - 'A' + 1); }

struct S3mFile {
    std::string title;   // up to 28 bytes
    uint16_t flags = 0;  // 0x10 Amiga limits, 0x40 fast volume slides
    uint16_t trackerVersion = 0x1320;
    uint16_t sampleFormat = 2;  // 1 signed, 2 unsigned
    uint8_t globalVolume = 64;
    uint8_t speed = 6;
    uint8_t tempo = 125;
    uint8_t masterVolume = 0xB0;       // bit 7: stereo
    uint8_t panMarker = 0;             // 0xFC: the pan table is written
    std::array<uint8_t, 32> settings;  // default: 0..15 enabled, the rest 0xFF
    std::array<uint8_t, 32> pans{};    // written only with panMarker 0xFC
    std::vector<uint8_t> orders{0};
    std::vector<S3mSample> samples;
    std::vector<S3mPattern> patterns{S3mPattern{}};
    // Header counts written instead of the real ones (the tables keep their
    // real sizes).
    std::optional<uint16_t> orderCount, instrumentCount, patternCount;

    S3mFile();
    // Adds an entry to a row of a pattern (growing the pattern list).
    S3mEntry& entry(int pattern, int row, uint8_t channel);
    Bytes bytes() const;
};

}  // namespace testsupport
