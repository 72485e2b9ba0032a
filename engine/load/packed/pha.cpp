// Pha Packer modules: 14-byte sample headers (length, a byte of no use, volume,
// loop start and length, the file offset of the sample's data, two bytes of no
// use), then at 0x1B4 the song length times four and at 0x1C0 the file offset of
// each song position's pattern. The sample data come first, the patterns behind.
// A pattern is 64 rows of 4 cells: a cell is the sample, the note number times
// two (2 = C-1), the command and its parameter, or 0xFF and a count: the cell
// read last (whichever channel's) on this channel's row and the rows after, 0xFF
// less the count rows in all.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SampleHeaderBytes = 14;
constexpr uint32_t LengthOffset = 0x1B4;
constexpr uint32_t AddressesOffset = 0x1C0;
constexpr uint32_t SampleDataOffset = 0x3C0;

OutSample readSample(const Source& source, int32_t index) {
    const uint64_t at = SampleHeaderBytes * static_cast<uint32_t>(index);
    return OutSample{static_cast<uint16_t>(peekBe16(source, at)), 0, sourcePeek(source, at + 3),
                     static_cast<uint16_t>(peekBe16(source, at + 4)), static_cast<uint16_t>(peekBe16(source, at + 6))};
}

// The note index of a stored note byte (NoNoteIndex: none or not a note).
int32_t noteOf(uint8_t stored) {
    if (stored == 0) return NoNoteIndex;
    if (stored % 2 == 0) return stored <= 72 ? stored / 2 - 1 : NoNoteIndex;
    // A few files keep G#-1 to B-1 one higher.
    return stored >= 0x13 && stored <= 0x19 ? (stored - 0x13) / 2 + 8 : NoNoteIndex;
}

// Walks the pattern at `at`; false when it is broken. *end is where it ends.
bool walkPattern(const Source& source, uint64_t at, uint64_t* end, uint8_t* pattern) {
    uint8_t held[MkChannels][4] = {};
    uint8_t last[4] = {};
    int32_t repeats[MkChannels] = {};
    for (int32_t row = 0; row < MkRows; row++) {
        for (int32_t c = 0; c < MkChannels; c++) {
            if (repeats[c] == 0) {
                if (at + 2 > source.size) return false;
                if (sourcePeek(source, at) == 0xFF) {
                    // The cell read last, whichever channel it was for.
                    repeats[c] = 0xFF - sourcePeek(source, at + 1);
                    at += 2;
                    if (repeats[c] == 0) return false;
                    memcpy(held[c], last, 4);
                } else {
                    peekCell(source, at, last);
                    at += 4;
                    if (last[0] > 31 || last[2] > 0x0F || (last[1] != 0 && noteOf(last[1]) == NoNoteIndex))
                        return false;
                    memcpy(held[c], last, 4);
                    repeats[c] = 1;
                }
            }
            repeats[c]--;
            if (pattern != nullptr)
                mkCell(pattern, row, c, held[c][0], notePeriod(noteOf(held[c][1])), held[c][2], held[c][3]);
        }
    }
    *end = at;
    return true;
}

bool detectPha(const Source& source) {
    if (source.size < SampleDataOffset) return false;
    uint64_t sampleBytes = 0;
    uint64_t dataEnd = SampleDataOffset;
    for (int32_t i = 0; i < MkSamples; i++) {
        const OutSample s = readSample(source, i);
        if (!plausibleSample(s, 0)) return false;
        sampleBytes += 2ull * s.length;
        const uint64_t address = peekBe32(source, SampleHeaderBytes * static_cast<uint32_t>(i) + 8);
        // The data lie one after the other from 0x3C0, some shared.
        if (s.length != 0 && (address < SampleDataOffset || address > dataEnd)) return false;
        if (s.length != 0 && address + 2ull * s.length > dataEnd) dataEnd = address + 2ull * s.length;
    }
    const uint32_t stored = peekBe16(source, LengthOffset);
    if (sampleBytes == 0 || stored == 0 || stored % 4 != 0 || stored > 512) return false;
    const uint32_t length = stored / 4;
    uint64_t end = dataEnd;
    for (uint32_t i = 0; i < 128; i++) {
        const uint64_t address = peekBe32(source, AddressesOffset + 4 * i);
        if (address < dataEnd || (!source.failed && address >= source.size)) return false;
        if (i >= length || source.failed) continue;
        uint64_t patternEnd = 0;
        if (!walkPattern(source, address, &patternEnd, nullptr)) return false;
        if (patternEnd > end) end = patternEnd;
    }
    return source.failed || end + 4096 >= source.size;
}

bool unpackPha(const Source& source, ModOut& out) {
    for (int32_t i = 0; i < MkSamples; i++) modOutSample(out, i, readSample(source, i));
    const uint32_t length = peekBe16(source, LengthOffset) / 4;
    if (length == 0 || length > 128) return false;
    uint32_t addresses[128];
    uint8_t orders[128];
    int32_t patterns = 0;
    for (uint32_t i = 0; i < length; i++) {
        const uint32_t address = peekBe32(source, AddressesOffset + 4 * i);
        int32_t found = 0;
        while (found < patterns && addresses[found] != address) found++;
        if (found == patterns) addresses[patterns++] = address;
        orders[i] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, static_cast<int32_t>(length), static_cast<int32_t>(length), 0x7F);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        uint64_t end = 0;
        if (pattern == nullptr || !walkPattern(source, addresses[p], &end, pattern)) return false;
    }
    for (int32_t i = 0; i < MkSamples; i++) {
        const OutSample s = readSample(source, i);
        modOutSampleData(out, source, peekBe32(source, SampleHeaderBytes * static_cast<uint32_t>(i) + 8),
                         2u * s.length);
    }
    return !out.failed;
}

}  // namespace

extern const ModulePacker PhaPacker = {"Pha Packer", detectPha, unpackPha, false};

}  // namespace engine
