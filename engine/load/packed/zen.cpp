// Zen Packer modules: the file offset of the pattern table, the count of
// patterns less one, the song length; 16-byte sample headers (fine tune times
// 0x48, volume, length, loop length, the file offsets of the data and the loop);
// the patterns; the table (the file offset of each song position's pattern, then
// 0xFFFFFFFF); the sample data. A pattern lists the cells that are not empty,
// each 4 bytes: its place (row times four plus channel), the note number times
// two (2 = C-1) with the sample's high bit, the sample's low nibble and the
// command, the parameter. The cell at place 0xFF ends it.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SamplesOffset = 6;
constexpr uint32_t SampleHeaderBytes = 16;
constexpr uint32_t PatternsOffset = 502;

struct Layout {
    uint32_t tableAt;
    int32_t length;
    uint64_t dataAt;
    uint64_t sampleBytes;
};

OutSample readSample(const Source& source, int32_t index) {
    const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(index);
    const uint32_t data = peekBe32(source, at + 8), loop = peekBe32(source, at + 12);
    return OutSample{static_cast<uint16_t>(peekBe16(source, at + 4)), static_cast<uint8_t>(peekBe16(source, at) / 0x48),
                     static_cast<uint8_t>(peekBe16(source, at + 2)),
                     static_cast<uint16_t>(loop >= data ? (loop - data) / 2 : 0xFFFF),
                     static_cast<uint16_t>(peekBe16(source, at + 6))};
}

bool walkPattern(const Source& source, uint64_t at, uint64_t end, uint8_t* pattern) {
    int32_t place = -1;
    while (at + 4 <= end) {
        uint8_t cell[4];
        peekCell(source, at, cell);
        at += 4;
        if (cell[0] <= place || (cell[1] & 0x80) || (cell[1] & 0x7E) > 72) return false;
        place = cell[0];
        const uint32_t note = (cell[1] & 0x7E) / 2;
        if (pattern != nullptr)
            mkCell(pattern, place / 4, place % 4, ((cell[1] & 1u) << 4) | (cell[2] >> 4),
                   note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0, cell[2] & 0x0F, cell[3]);
        if (place == 0xFF) return true;
    }
    return false;
}

bool layoutOf(const Source& source, Layout* layout) {
    layout->tableAt = peekBe32(source, 0);
    layout->length = sourcePeek(source, 5);
    if (layout->tableAt < PatternsOffset || layout->length == 0 || layout->length > 128 ||
        sourcePeek(source, 4) >= MkMaxPatterns)
        return false;
    if (!source.failed && peekBe32(source, layout->tableAt + 4u * static_cast<uint32_t>(layout->length)) != 0xFFFFFFFF)
        return false;
    layout->dataAt = layout->tableAt + 4u * static_cast<uint32_t>(layout->length) + 4;
    layout->sampleBytes = 0;
    uint64_t next = layout->dataAt;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        const OutSample s = readSample(source, i);
        if (peekBe16(source, at) % 0x48 != 0 || peekBe16(source, at + 2) > 64 || !plausibleSample(s, 0)) return false;
        if (s.length != 0 && peekBe32(source, at + 8) != next) return false;
        next += 2ull * s.length;
        layout->sampleBytes += 2ull * s.length;
    }
    if (layout->sampleBytes == 0) return false;
    for (int32_t i = 0; i < layout->length && !source.failed; i++) {
        const uint32_t at = peekBe32(source, layout->tableAt + 4u * static_cast<uint32_t>(i));
        if (at < PatternsOffset || at >= layout->tableAt) return false;
    }
    return fitsFile(source, layout->dataAt, layout->sampleBytes);
}

bool detectZen(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    if (source.failed) return true;
    for (int32_t i = 0; i < layout.length; i++)
        if (!walkPattern(source, peekBe32(source, layout.tableAt + 4u * static_cast<uint32_t>(i)), layout.tableAt,
                         nullptr))
            return false;
    return true;
}

bool unpackZen(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < MkSamples; i++) modOutSample(out, i, readSample(source, i));
    uint32_t offsets[128];
    uint8_t orders[128];
    int32_t patterns = 0;
    for (int32_t i = 0; i < layout.length; i++) {
        const uint32_t offset = peekBe32(source, layout.tableAt + 4u * static_cast<uint32_t>(i));
        int32_t found = 0;
        while (found < patterns && offsets[found] != offset) found++;
        if (found == patterns) offsets[patterns++] = offset;
        orders[i] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr || !walkPattern(source, offsets[p], layout.tableAt, pattern)) return false;
    }
    modOutAllSampleData(out, source, layout.dataAt);
    return !out.failed;
}

}  // namespace

extern const ModulePacker ZenPacker = {"Zen Packer", detectZen, unpackZen, false};

}  // namespace engine
