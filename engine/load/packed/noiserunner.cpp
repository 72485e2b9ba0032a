// NoiseRunner modules: the module written over its own header, keeping the song
// length, restart byte, orders and "M.K." where the module has them, 16-byte
// sample headers in place of the title and names (a zero byte, the volume, the
// sample's and its loop's memory addresses, the lengths, and a fine tune word
// when its first byte is 0xF0 or more), then the module's patterns with cells
// laid out anew: a command code (the command times four, 0x0C for none and 0 for
// the tone portamento), the parameter, the note number times two (2 = C-1) and
// the sample times eight.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SampleHeaderBytes = 16;
constexpr uint32_t SongLengthOffset = 950;
constexpr uint32_t OrdersOffset = 952;

// The module's command of each code / 4.
const uint8_t Commands[16] = {0x3, 0x1, 0x2, 0x0, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};

OutSample readSample(const Source& source, int32_t index) {
    const uint64_t at = SampleHeaderBytes * static_cast<uint32_t>(index);
    const uint32_t data = peekBe32(source, at + 2), loop = peekBe32(source, at + 8);
    const uint32_t finetune = peekBe16(source, at + 14);
    // Fine tunes -1 .. -8 and 7 .. 1 lie 0x48 apart from 0xFBC8 on.
    uint8_t tune = 0;
    if (finetune >= 0xFBC8 && (finetune - 0xFBC8) % 0x48 == 0 && (finetune - 0xFBC8) / 0x48 < 15)
        tune = static_cast<uint8_t>(15 - (finetune - 0xFBC8) / 0x48);
    return OutSample{static_cast<uint16_t>(peekBe16(source, at + 6)), tune, sourcePeek(source, at + 1),
                     static_cast<uint16_t>(loop >= data ? (loop - data) / 2 : 0xFFFF),
                     static_cast<uint16_t>(peekBe16(source, at + 12))};
}

bool validCell(const uint8_t* cell) {
    return (cell[0] & 3) == 0 && cell[0] <= 0x3C && (cell[2] & 1) == 0 && cell[2] <= 72 && (cell[3] & 7) == 0;
}

bool detectNoiseRunner(const Source& source) {
    if (!sourceMatches(source, 1080, "M.K.") || source.size < 1084) return false;
    uint64_t sampleBytes = 0;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = SampleHeaderBytes * static_cast<uint32_t>(i);
        const OutSample s = readSample(source, i);
        if (sourcePeek(source, at) != 0 || !plausibleSample(s, 0)) return false;
        // A sample without data loops where it starts.
        if (s.length == 0 && peekBe32(source, at + 2) != peekBe32(source, at + 8)) return false;
        sampleBytes += 2ull * s.length;
    }
    const uint32_t length = sourcePeek(source, SongLengthOffset);
    if (sampleBytes == 0 || length == 0 || length > 128) return false;
    const int32_t patterns = patternsNamed(source, OrdersOffset, 128);
    const uint64_t end = 1084 + static_cast<uint64_t>(patterns) * MkPatternBytes;
    bool note = false;
    for (uint64_t at = 1084; at < end && at + 4 <= source.size; at += 4) {
        uint8_t cell[4];
        peekCell(source, at, cell);
        if (!validCell(cell)) return false;
        note = note || cell[2] != 0;
    }
    return (note || source.failed) && fitsFile(source, end, sampleBytes);
}

bool unpackNoiseRunner(const Source& source, ModOut& out) {
    for (int32_t i = 0; i < MkSamples; i++) modOutSample(out, i, readSample(source, i));
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    modOutSong(out, orders, 128, sourcePeek(source, SongLengthOffset), sourcePeek(source, SongLengthOffset + 1));
    const int32_t patterns = patternsNamed(source, OrdersOffset, 128);
    uint64_t at = 1084;
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t row = 0; row < MkRows; row++) {
            for (int32_t c = 0; c < MkChannels; c++, at += 4) {
                uint8_t cell[4];
                peekCell(source, at, cell);
                if (!validCell(cell)) return false;
                const uint8_t command = Commands[cell[0] / 4];
                const uint32_t note = cell[2] / 2;
                mkCell(pattern, row, c, cell[3] / 8, note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0,
                       command, cell[1]);
            }
        }
    }
    modOutAllSampleData(out, source, at);
    return !out.failed;
}

}  // namespace

extern const ModulePacker NoiseRunnerPacker = {"NoiseRunner", detectNoiseRunner, unpackNoiseRunner, true};

}  // namespace engine
