// Test-only module writer: builds MOD, MTM and UMX bytes in code, so that every
// loader edge case can have a small fixture that shows exactly one behaviour.
//
// Every structure is plain data with sensible defaults; fill in what the test is
// about and call bytes(). Nothing is validated: a test may write any header value,
// including broken ones.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// ---- MOD ------------------------------------------------------------------------

struct ModSample {
    std::string name;          // up to 22 bytes
    uint16_t lengthWords = 0;  // header length in 16-bit words
    uint8_t finetune = 0;      // stored byte (low nibble is the signed fine tune)
    uint8_t volume = 64;
    uint16_t loopStartWords = 0;   // bytes, not words, in the 15-sample layout
    uint16_t loopLengthWords = 1;  // 1 word = no loop
    Bytes data;                    // raw bytes written after the patterns (may differ
                                   // from lengthWords * 2 to make short/long files)
};

struct ModCell {
    uint8_t instrument = 0;  // 1-based, 0 = none
    uint16_t period = 0;     // 12 bits, 0 = no note
    uint8_t command = 0;     // 0..15
    uint8_t param = 0;
};

struct ModFile {
    std::string title;                  // up to 20 bytes
    std::string signature = "M.K.";     // the 4 bytes at offset 1080
    Bytes afterSignature;               // header bytes between the signature and the
                                        // patterns (Digital Tracker: 4)
    int channels = 4;                   // cells per row written in each pattern
    uint8_t songLength = 1;             // byte 950
    uint8_t restart = 0;                // byte 951 (the tempo byte in the 15-sample layout)
    std::array<uint8_t, 128> orders{};  // bytes 952..1079
    int patternsWritten = -1;           // -1: 1 + the highest of the 128 entries
    int sampleHeaders = 31;             // 31, or 15 for the old layout (no signature:
                                        // then `signature` is not written either)
    std::array<ModSample, 31> samples{};
    std::vector<ModCell> cells;  // [pattern][row][channel], grown by cell()

    ModCell& cell(int pattern, int row, int channel);
    // Offset of the first sample data byte in bytes().
    size_t sampleDataOffset() const;
    Bytes bytes() const;
};

// Soundtracker 2.6 / Ice Tracker: the 31-sample header up to the song length, the
// count of stored tracks, the 4 tracks of each song position, the signature at
// 1464, then tracks (one channel's 64 rows each) and the sample data.
using ModTrack = std::array<ModCell, 64>;

struct TrackModFile {
    std::string title;
    std::string signature{"MTN\0", 4};                    // the 4 bytes at offset 1464
    uint8_t songLength = 1;                               // byte 950
    int trackCount = -1;                                  // byte 951; -1: tracks.size()
    std::array<std::array<uint8_t, 4>, 128> positions{};  // bytes 952..1463
    std::array<ModSample, 31> samples{};
    std::vector<ModTrack> tracks;

    Bytes bytes() const;
};

// The 16-byte delta table, "ADPCM" tag and packed nibbles of a 4-bit ADPCM MOD
// sample, ready to go into ModSample::data.
Bytes modAdpcmData(const std::array<int8_t, 16>& deltas, const Bytes& packed);

// ---- MTM ------------------------------------------------------------------------

struct MtmSample {
    std::string name;  // up to 22 bytes
    uint32_t length = 0;
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
    uint8_t finetune = 0;
    uint8_t volume = 64;
    uint8_t attributes = 0;  // bit 0: 16-bit
    Bytes data;              // raw bytes written in the data area
};

struct MtmRow {
    uint8_t note = 0;  // 6 bits, 0 = none
    uint8_t instrument = 0;
    uint8_t command = 0;
    uint8_t param = 0;
};

using MtmTrack = std::array<MtmRow, 64>;

struct MtmFile {
    std::string title;
    uint8_t version = 0x10;
    uint8_t channels = 4;
    std::array<uint8_t, 32> pans{};  // 0..15 each
    std::vector<MtmSample> samples;
    std::vector<uint8_t> orders{0};                      // last order = size - 1 unless overridden
    int lastOrder = -1;                                  // -1: orders.size() - 1
    std::vector<MtmTrack> tracks;                        // stored tracks 1, 2, ...
    std::vector<std::array<uint16_t, 32>> patterns{{}};  // last pattern = size - 1
    std::string comment;

    Bytes bytes() const;
};

// ---- UMX ------------------------------------------------------------------------

struct UmxPackage {
    uint32_t version = 61;
    std::vector<std::string> names{"Music", "Package", "Object"};
    uint32_t nameTableOffset = 64;
    Bytes highBitBytes{0x80};  // bytes with bit 7 set, walked over before the module
    uint8_t lastByte = 0x01;   // the one byte after them

    // The package bytes with `module` embedded.
    Bytes wrap(const Bytes& module) const;
    // Offset at which the embedded module starts in wrap()'s result.
    size_t moduleOffset() const;
};

// ---- helpers ----------------------------------------------------------------------

// Writes bytes to a new file in the test's temporary folder and returns its path.
std::string writeTempFile(const std::string& name, const Bytes& bytes);

}  // namespace testsupport
