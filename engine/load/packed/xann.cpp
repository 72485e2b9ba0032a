// XANN Packer modules: the file offset of each song position's pattern (128
// dwords, zero past the song's end), six zero bytes, 16-byte sample headers (fine
// tune, volume, the loop's file offset and length, the sample's file offset and
// length, a word), zero bytes up to 0x43C, the patterns as the module holds them
// (64 rows of 4 cells) and the sample data. A cell is the sample times eight, the
// note number times two (2 = C-1), a command code and the parameter; the codes
// count in fours and split some commands by their parameter's direction.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SamplesOffset = 0x206;
constexpr uint32_t SampleHeaderBytes = 16;
constexpr uint32_t PatternsOffset = 0x43C;

// What a command code stands for: the module's command, and how its parameter
// goes over: as it is, into the high nibble (a slide up), as zero, or as the low
// nibble of the extended command whose number `command` then holds.
struct Code {
    uint8_t command;
    uint8_t how;
};

constexpr uint8_t AsIs = 0, High = 1, Zero = 2, Extended = 3;

const Code Codes[40] = {
    {0, AsIs},       {0x0, AsIs},     {0x1, AsIs},     {0x2, AsIs},      // 00 04 08 0C
    {0x3, Zero},     {0x3, AsIs},     {0x4, Zero},     {0x4, AsIs},      // 10 14 18 1C
    {0x5, High},     {0x5, AsIs},     {0x6, High},     {0x6, AsIs},      // 20 24 28 2C
    {0x7, Zero},     {0x7, AsIs},     {0x9, AsIs},     {0xA, High},      // 30 34 38 3C
    {0xA, AsIs},     {0xB, AsIs},     {0xC, AsIs},     {0xD, AsIs},      // 40 44 48 4C
    {0xF, AsIs},     {0xF, AsIs},     {0x0, Extended}, {0x1, Extended},  // 50 54 58 5C
    {0x2, Extended}, {0x3, Extended}, {0x3, Extended}, {0x4, Extended},  // 60 64 68 6C
    {0x5, Extended}, {0x6, Extended}, {0x6, Extended}, {0x7, Extended},  // 70 74 78 7C
    {0x9, Extended}, {0x9, Extended}, {0xA, Extended}, {0xB, Extended},  // 80 84 88 8C
    {0xC, Extended}, {0xD, Extended}, {0xE, Extended}, {0xF, Extended},  // 90 94 98 9C
};

bool validCell(const uint8_t* cell) {
    return (cell[0] & 0x07) == 0 && (cell[1] & 1) == 0 && cell[1] <= 72 && (cell[2] & 3) == 0 && cell[2] < 40 * 4;
}

struct Layout {
    int32_t length;
    int32_t patterns;
    uint64_t sampleBytes;
};

bool layoutOf(const Source& source, Layout* layout) {
    if (source.size < PatternsOffset) return false;
    for (uint32_t at = 0x200; at < SamplesOffset; at++)
        if (sourcePeek(source, at) != 0) return false;
    for (uint32_t at = SamplesOffset + MkSamples * SampleHeaderBytes; at < PatternsOffset; at++)
        if (sourcePeek(source, at) != 0) return false;
    layout->length = 0;
    uint32_t highest = 0;
    for (uint32_t i = 0; i < 128; i++) {
        const uint32_t address = peekBe32(source, 4 * i);
        if (address == 0) break;
        if (address < PatternsOffset || (address - PatternsOffset) % MkPatternBytes != 0) return false;
        highest = (address - PatternsOffset) / MkPatternBytes > highest ? (address - PatternsOffset) / MkPatternBytes
                                                                        : highest;
        layout->length++;
    }
    if (layout->length == 0 || highest >= 64) return false;
    for (uint32_t i = static_cast<uint32_t>(layout->length); i < 128; i++)
        if (peekBe32(source, 4 * i) != 0) return false;
    layout->patterns = static_cast<int32_t>(highest) + 1;
    const uint64_t dataAt = PatternsOffset + static_cast<uint64_t>(layout->patterns) * MkPatternBytes;
    layout->sampleBytes = 0;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        const uint32_t loop = peekBe32(source, at + 2), data = peekBe32(source, at + 8);
        const uint32_t length = peekBe16(source, at + 12), loopLength = peekBe16(source, at + 6);
        if (sourcePeek(source, at) > 15 || sourcePeek(source, at + 1) > 64) return false;
        if (length != 0 && (data < dataAt || loop < data || (loop - data) / 2 + loopLength > length)) return false;
        layout->sampleBytes += 2ull * length;
    }
    return layout->sampleBytes != 0 && fitsFile(source, dataAt, layout->sampleBytes);
}

bool detectXann(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    const uint64_t end = PatternsOffset + static_cast<uint64_t>(layout.patterns) * MkPatternBytes;
    for (uint64_t at = PatternsOffset; at < end && at + 4 <= source.size; at += 4) {
        uint8_t cell[4];
        peekCell(source, at, cell);
        if (!validCell(cell)) return false;
    }
    return true;
}

bool unpackXann(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        const uint32_t loop = peekBe32(source, at + 2), data = peekBe32(source, at + 8);
        modOutSample(out, i,
                     OutSample{static_cast<uint16_t>(peekBe16(source, at + 12)), sourcePeek(source, at),
                               sourcePeek(source, at + 1), static_cast<uint16_t>(loop >= data ? (loop - data) / 2 : 0),
                               static_cast<uint16_t>(peekBe16(source, at + 6))});
    }
    uint8_t orders[128];
    for (int32_t i = 0; i < layout.length; i++)
        orders[i] =
            static_cast<uint8_t>((peekBe32(source, 4u * static_cast<uint32_t>(i)) - PatternsOffset) / MkPatternBytes);
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    uint64_t at = PatternsOffset;
    for (int32_t p = 0; p < layout.patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t row = 0; row < MkRows; row++) {
            for (int32_t c = 0; c < MkChannels; c++, at += 4) {
                uint8_t cell[4];
                peekCell(source, at, cell);
                if (!validCell(cell)) return false;
                const Code code = Codes[cell[2] / 4];
                uint8_t command = code.command, parameter = cell[3];
                if (code.how == High) parameter = static_cast<uint8_t>(parameter << 4);
                if (code.how == Zero) parameter = 0;
                if (code.how == Extended) {
                    parameter = static_cast<uint8_t>(code.command << 4 | (parameter & 0x0F));
                    command = 0xE;
                }
                if (cell[2] == 0) command = parameter = 0;
                const uint32_t note = cell[1] / 2;
                mkCell(pattern, row, c, cell[0] >> 3, note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0,
                       command, parameter);
            }
        }
    }
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t header = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        modOutSampleData(out, source, peekBe32(source, header + 8), 2u * peekBe16(source, header + 12));
    }
    return !out.failed;
}

}  // namespace

extern const ModulePacker XannPacker = {"XANN Packer", detectXann, unpackXann, false};

}  // namespace engine
