// Digital Illusions modules: the count of samples, the file offsets of the
// orders, the pattern data and the sample data; 8-byte sample headers; the file
// offset of each pattern; the orders up to 0xFF; the patterns, rows of 4 packed
// cells up to the row of a position jump or pattern break; the sample data. A cell of 0xFF is empty; one with the top bit
// clear is 2 bytes (sample, note number with 1 = C-1, command), one with it set
// 3 bytes, the parameter last.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SamplesOffset = 14;

struct Layout {
    int32_t samples;
    uint32_t ordersAt;
    uint32_t patternsAt;
    uint32_t samplesAt;
    int32_t length;
    int32_t patterns;
    uint64_t sampleBytes;
};

bool layoutOf(const Source& source, Layout* layout) {
    layout->samples = static_cast<int32_t>(peekBe16(source, 0));
    layout->ordersAt = peekBe32(source, 2);
    layout->patternsAt = peekBe32(source, 6);
    layout->samplesAt = peekBe32(source, 10);
    if (layout->samples == 0 || layout->samples > MkSamples) return false;
    const uint32_t tableAt = SamplesOffset + 8u * static_cast<uint32_t>(layout->samples);
    if (layout->ordersAt < tableAt || layout->ordersAt >= layout->patternsAt ||
        layout->patternsAt >= layout->samplesAt || (layout->ordersAt - tableAt) % 2 != 0)
        return false;
    if (!plausibleSamples8(source, SamplesOffset, layout->samples, 0, &layout->sampleBytes)) return false;
    layout->length = 0;
    int32_t highest = 0;
    while (layout->length < 128 && sourcePeek(source, layout->ordersAt + layout->length) != 0xFF) {
        if (sourcePeek(source, layout->ordersAt + layout->length) > highest)
            highest = sourcePeek(source, layout->ordersAt + layout->length);
        layout->length++;
    }
    layout->patterns = highest + 1;
    const uint32_t stored = (layout->ordersAt - tableAt) / 2;
    if (layout->length == 0 || static_cast<uint32_t>(layout->patterns) > stored || stored > 64 ||
        sourcePeek(source, layout->ordersAt + layout->length) != 0xFF)
        return false;
    for (int32_t p = 0; p < layout->patterns; p++) {
        const uint32_t at = peekBe16(source, tableAt + 2u * static_cast<uint32_t>(p));
        if (at < layout->patternsAt || at >= layout->samplesAt) return false;
    }
    return fitsFile(source, layout->samplesAt, layout->sampleBytes);
}

// Walks a pattern; false when it runs past `end` or holds a note beyond the tables.
// A pattern ends with the row of its position jump or pattern break.
bool walkPattern(const Source& source, uint64_t at, uint64_t end, uint8_t* pattern) {
    for (int32_t row = 0; row < MkRows; row++) {
        bool last = false;
        for (int32_t c = 0; c < MkChannels; c++) {
            if (at >= end) return false;
            const uint8_t first = sourcePeek(source, at);
            if (first == 0xFF) {
                at++;
                continue;
            }
            const uint8_t second = sourcePeek(source, at + 1);
            const uint8_t parameter = (first & 0x80) ? sourcePeek(source, at + 2) : 0;
            at += (first & 0x80) ? 3 : 2;
            const uint32_t sample = (first >> 2) & 0x1F, note = (first & 3u) << 4 | (second >> 4);
            const uint32_t command = second & 0x0F;
            if (note > 36) return false;
            last = last || command == 0xB || command == 0xD;
            if (pattern != nullptr)
                mkCell(pattern, row, c, sample, note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0, command,
                       parameter);
        }
        if (last) break;
    }
    return at <= end;
}

bool detectDigitalIllusions(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    if (source.failed) return true;
    const uint32_t tableAt = SamplesOffset + 8u * static_cast<uint32_t>(layout.samples);
    for (int32_t p = 0; p < layout.patterns; p++)
        if (!walkPattern(source, peekBe16(source, tableAt + 2u * static_cast<uint32_t>(p)), layout.samplesAt, nullptr))
            return false;
    return true;
}

bool unpackDigitalIllusions(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < layout.samples; i++)
        modOutSample(out, i, peekSample8(source, SamplesOffset + 8u * static_cast<uint32_t>(i)));
    uint8_t orders[128];
    for (int32_t i = 0; i < layout.length; i++) orders[i] = sourcePeek(source, layout.ordersAt + i);
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    const uint32_t tableAt = SamplesOffset + 8u * static_cast<uint32_t>(layout.samples);
    for (int32_t p = 0; p < layout.patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr ||
            !walkPattern(source, peekBe16(source, tableAt + 2u * static_cast<uint32_t>(p)), layout.samplesAt, pattern))
            return false;
    }
    modOutAllSampleData(out, source, layout.samplesAt);
    return !out.failed;
}

}  // namespace

extern const ModulePacker DigitalIllusionsPacker = {"Digital Illusions", detectDigitalIllusions, unpackDigitalIllusions,
                                                    false};

}  // namespace engine
