// Test-only helper: assembles a complete Song in memory from letter-style
// (S3M/IT) cells through the engine's own ConvertLetterPattern, so that playback
// and effect tests can state a pattern cell by cell without writing a file.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/records/song.h"

namespace testsupport {

// One letter-style cell; 0xFF in a byte means "nothing" (as in the loaders' blocks).
struct LetterCell {
    uint8_t note = 0xFF;        // 0..119, 0xFE cut, 0xFD off
    uint8_t instrument = 0xFF;  // 1-based
    uint8_t volume = 0xFF;      // IT volume column byte or S3M volume 0..64
    uint8_t command = 0xFF;     // 1..26 = A..Z
    uint8_t param = 0xFF;
};

// Letter 'A'..'Z' as a command number.
constexpr uint8_t letter(char c) { return static_cast<uint8_t>(c - 'A' + 1); }

struct LetterSong {
    int channels = 4;
    int rows = 64;
    uint32_t flags = engine::S3mMode | engine::NonXmMode;
    int speed = 6;
    int tempo = 125;
    int globalVolume = 64;
    std::vector<uint8_t> orders{0};
    int patterns = 1;

    // Samples (instrument i plays sample i). Each has `sampleLength` frames of a
    // square wave of amplitude +-16384 with period 32 frames, volume 64, middle-C
    // rate 8363 Hz (S3M units), forward loop over the whole sample when
    // `sampleLoop`. Tests may change the Sample records after build().
    int samples = 1;
    int sampleLength = 1024;
    bool sampleLoop = true;

    // Cells set so far: (pattern, row, channel) -> cell.
    LetterCell& cell(int pattern, int row, int channel);

    // Builds the song: tracks via ConvertLetterPattern, instruments, samples with
    // decoded data and guard values, channel records and user volumes, channel
    // pans 0x80 and channel volumes 64. Returns null on failure. The caller owns
    // the result (engine::FreeSong), or installs it as g.currentSong.
    engine::Song* build() const;

    std::vector<LetterCell> cells_;  // [pattern][channel][row], filled by cell()
};

}  // namespace testsupport
