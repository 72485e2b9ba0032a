// Startrekker packer modules: the title, the 8-byte sample headers, the count of
// song positions times four, then for each position the offset of its pattern in
// the pattern data (dwords from 0x314), and the offset of the sample data. A
// pattern is 64 rows of 4 cells stored as the module's (the sample number times
// four) or, for an empty cell, as the one byte 0x80.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SamplesOffset = 20;
constexpr uint32_t PositionsOffset = 268;
constexpr uint32_t AddressesOffset = 272;
constexpr uint32_t SampleDataOffset = 784;
constexpr uint32_t PatternsOffset = 788;

// Walks a pattern from `at`; false when a cell is none of the packer's. *end is
// where it ends; `pattern` (when given) takes its cells.
bool walkPattern(const Source& source, uint64_t at, uint64_t* end, uint8_t* pattern) {
    for (int32_t i = 0; i < MkRows * MkChannels; i++) {
        if (at >= source.size) return false;
        const uint8_t first = sourcePeek(source, at);
        if (first & 0x80) {
            if (first != 0x80) return false;
            at += 1;
            continue;
        }
        uint8_t cell[4];
        peekCell(source, at, cell);
        at += 4;
        const uint32_t stored = (cell[0] & 0xF0u) | (cell[2] >> 4);
        const uint32_t period = (cell[0] & 0x0Fu) << 8 | cell[1];
        if (stored % 4 != 0 || (period != 0 && (period < 54 || period > 1712))) return false;
        if (pattern != nullptr) mkCell(pattern, i / MkChannels, i % MkChannels, stored / 4, period, cell[2], cell[3]);
    }
    *end = at;
    return true;
}

bool detectStarpack(const Source& source) {
    uint64_t sampleBytes = 0;
    if (source.size < PatternsOffset || !plausibleSamples8(source, SamplesOffset, MkSamples, 0, &sampleBytes))
        return false;
    const uint32_t stored = peekBe16(source, PositionsOffset);
    if (stored == 0 || stored % 4 != 0 || stored > 512 || peekBe16(source, PositionsOffset + 2) != 0) return false;
    const uint32_t positions = stored / 4;
    const uint64_t samplesAt = PatternsOffset + static_cast<uint64_t>(peekBe32(source, SampleDataOffset));
    bool first = false;
    for (uint32_t i = 0; i < 128; i++) {
        const uint32_t address = peekBe32(source, AddressesOffset + 4 * i);
        if (i >= positions ? address != 0 : PatternsOffset + static_cast<uint64_t>(address) >= samplesAt) return false;
        if (i < positions && address == 0) first = true;
    }
    if (!first || !fitsFile(source, samplesAt, sampleBytes)) return false;
    if (source.failed) return true;
    for (uint32_t i = 0; i < positions; i++) {
        uint64_t end = 0;
        const uint64_t at = PatternsOffset + static_cast<uint64_t>(peekBe32(source, AddressesOffset + 4 * i));
        if (!walkPattern(source, at, &end, nullptr) || end > samplesAt) return false;
    }
    return true;
}

bool unpackStarpack(const Source& source, ModOut& out) {
    modOutTitle(out, source, 0, 20);
    for (int32_t i = 0; i < MkSamples; i++)
        modOutSample(out, i, peekSample8(source, SamplesOffset + 8u * static_cast<uint32_t>(i)));
    const uint32_t positions = peekBe16(source, PositionsOffset) / 4;
    if (positions == 0 || positions > 128) return false;
    // One pattern per distinct offset, in the order the song first plays it.
    uint32_t offsets[128];
    uint8_t orders[128];
    int32_t patterns = 0;
    for (uint32_t i = 0; i < positions; i++) {
        const uint32_t address = peekBe32(source, AddressesOffset + 4 * i);
        int32_t found = 0;
        while (found < patterns && offsets[found] != address) found++;
        if (found == patterns) offsets[patterns++] = address;
        orders[i] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, static_cast<int32_t>(positions), static_cast<int32_t>(positions), 0x7F);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        uint64_t end = 0;
        if (pattern == nullptr ||
            !walkPattern(source, PatternsOffset + static_cast<uint64_t>(offsets[p]), &end, pattern))
            return false;
    }
    modOutAllSampleData(out, source, PatternsOffset + static_cast<uint64_t>(peekBe32(source, SampleDataOffset)));
    return !out.failed;
}

}  // namespace

extern const ModulePacker StartrekkerPacker = {"Startrekker Packer", detectStarpack, unpackStarpack, false};

}  // namespace engine
