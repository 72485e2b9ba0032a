// Test-only packers: a small 4-channel song written as each packer of the engine
// writes it, and as the module it stands for, so that a test can unpack the one
// and hold it against the other.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/module_writer.h"

namespace testsupport {

struct PackCell {
    uint8_t sample = 0;  // 0 = none, 1..31
    int note = -1;       // 0 = C-1 .. 35 = B-3, -1 = none
    uint8_t command = 0;
    uint8_t param = 0;
};

struct PackSample {
    uint16_t lengthWords = 0;
    uint8_t volume = 64;
    uint16_t loopStartWords = 0;
    uint16_t loopLengthWords = 1;
    Bytes data;  // lengthWords * 2 bytes
};

// Patterns of 64 rows, in the order the song first plays them (as packers that
// keep tracks rebuild them); samples beyond the second are empty.
struct PackSong {
    std::vector<uint8_t> orders{0, 1, 0};
    std::vector<std::array<std::array<PackCell, 4>, 64>> patterns;
    std::array<PackSample, 2> samples;
};

// A song using a note of every octave, both samples (one looped), arpeggio, volume,
// speed and volume slides up and down.
PackSong examplePackSong();

// The module `song` stands for: no title or names, restart byte 127, "M.K.".
Bytes packedSongModule(const PackSong& song);

// The packers the writer knows, by the names the engine gives them.
std::vector<std::string> testPackers();
// `song` as packer `name` writes it.
Bytes packSong(const std::string& name, const PackSong& song);

}  // namespace testsupport
