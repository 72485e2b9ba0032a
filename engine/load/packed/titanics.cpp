// Titanics Player modules: 15 sample headers of 12 bytes (the file offset of the
// data, the length, fine tune, volume, loop start and length), the file offset
// of each song position's pattern (words, up to 0xFFFF), the patterns and the
// sample data. A pattern is a list of 4-byte cells: the rows to move on before
// the cell (its top bit marks the pattern's last cell), the channel (top two
// bits) and note number (0 = C-1, 0x3F none), the sample and the command, the
// parameter.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr int32_t Samples = 15;
constexpr uint32_t SampleHeaderBytes = 12;
constexpr uint32_t PositionsOffset = Samples * SampleHeaderBytes;
constexpr uint32_t NoNote = 0x3F;

struct Layout {
    int32_t length;
    uint64_t patternsAt;  // after the position list
    uint64_t dataAt;      // the first sample's data
};

bool walkPattern(const Source& source, uint64_t at, uint64_t end, uint8_t* pattern) {
    int32_t row = 0;
    for (int32_t cells = 0; cells < MkRows * MkChannels; cells++) {
        if (at + 4 > end) return false;
        uint8_t cell[4];
        peekCell(source, at, cell);
        at += 4;
        row += cell[0] & 0x7F;
        const uint32_t note = cell[1] & 0x3F;
        if (row >= MkRows || (note > 35 && note != NoNote)) return false;
        if (pattern != nullptr)
            mkCell(pattern, row, cell[1] >> 6, cell[2] >> 4,
                   note != NoNote ? notePeriod(static_cast<int32_t>(note)) : 0, cell[2] & 0x0F, cell[3]);
        if (cell[0] & 0x80) return true;
    }
    return false;
}

bool layoutOf(const Source& source, Layout* layout) {
    layout->length = 0;
    while (layout->length < 128 && peekBe16(source, PositionsOffset + 2u * layout->length) != 0xFFFF) layout->length++;
    layout->patternsAt = PositionsOffset + 2u * static_cast<uint32_t>(layout->length) + 2;
    if (layout->length == 0 || layout->length == 128) return false;
    uint64_t next = 0, sampleBytes = 0;
    for (int32_t i = 0; i < Samples; i++) {
        const uint64_t at = SampleHeaderBytes * static_cast<uint32_t>(i);
        const OutSample s{static_cast<uint16_t>(peekBe16(source, at + 4)), sourcePeek(source, at + 6),
                          sourcePeek(source, at + 7), static_cast<uint16_t>(peekBe16(source, at + 8)),
                          static_cast<uint16_t>(peekBe16(source, at + 10))};
        const uint32_t address = peekBe32(source, at);
        if (!plausibleSample(s, 0)) return false;
        if (s.length == 0) continue;
        // The data lie one after the other behind the patterns.
        if (next != 0 && address != next) return false;
        if (next == 0) layout->dataAt = address;
        next = address + 2ull * s.length;
        sampleBytes += 2ull * s.length;
    }
    if (sampleBytes == 0 || layout->dataAt < layout->patternsAt) return false;
    for (int32_t i = 0; i < layout->length; i++) {
        const uint32_t at = peekBe16(source, PositionsOffset + 2u * static_cast<uint32_t>(i));
        if (at < layout->patternsAt || at >= layout->dataAt) return false;
    }
    return fitsFile(source, layout->dataAt, sampleBytes);
}

bool detectTitanics(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    if (source.failed) return true;
    for (int32_t i = 0; i < layout.length; i++)
        if (!walkPattern(source, peekBe16(source, PositionsOffset + 2u * static_cast<uint32_t>(i)), layout.dataAt,
                         nullptr))
            return false;
    return true;
}

bool unpackTitanics(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < Samples; i++) {
        const uint64_t at = SampleHeaderBytes * static_cast<uint32_t>(i);
        modOutSample(out, i,
                     OutSample{static_cast<uint16_t>(peekBe16(source, at + 4)), sourcePeek(source, at + 6),
                               sourcePeek(source, at + 7), static_cast<uint16_t>(peekBe16(source, at + 8)),
                               static_cast<uint16_t>(peekBe16(source, at + 10))});
    }
    uint32_t offsets[128];
    uint8_t orders[128];
    int32_t patterns = 0;
    for (int32_t i = 0; i < layout.length; i++) {
        const uint32_t offset = peekBe16(source, PositionsOffset + 2u * static_cast<uint32_t>(i));
        int32_t found = 0;
        while (found < patterns && offsets[found] != offset) found++;
        if (found == patterns) offsets[patterns++] = offset;
        orders[i] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr || !walkPattern(source, offsets[p], layout.dataAt, pattern)) return false;
    }
    modOutAllSampleData(out, source, layout.dataAt);
    return !out.failed;
}

}  // namespace

extern const ModulePacker TitanicsPacker = {"Titanics Player", detectTitanics, unpackTitanics, false};

}  // namespace engine
