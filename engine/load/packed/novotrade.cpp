// Novotrade Packer modules: "MODU", a 16-byte title, the offset of "BODY" less
// four, the counts of samples, song positions and patterns, the size of the
// pattern data; per sample its number, volume, length, loop start and length;
// the song's pattern numbers and each pattern's offset (words); "BODY" and the
// patterns; "SAMP" and the sample data. A pattern row is a word whose low four
// bits name the channels with a cell (the module's 4 bytes, which follow), and
// whose top bit marks the pattern's last row.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

// The 8-byte sample headers start here, right after the 16-byte title and the six header words;
// each holds the sample's number, volume, length, loop start and loop length.
constexpr uint32_t SamplesOffset = 0x1E;

// Where each part of the file lies, found by layoutOf from the header counts and used by both the
// detector and the unpacker.
struct Layout {
    int32_t samples;
    int32_t length;
    int32_t patterns;
    uint64_t ordersAt;
    uint64_t offsetsAt;
    uint64_t bodyAt;
    uint32_t bodyBytes;
    uint64_t sampleBytes;
};

bool layoutOf(const Source& source, Layout* layout) {
    if (!sourceMatches(source, 0, "MODU")) return false;
    layout->samples = static_cast<int32_t>(peekBe16(source, 0x16));
    layout->length = static_cast<int32_t>(peekBe16(source, 0x18));
    layout->patterns = static_cast<int32_t>(peekBe16(source, 0x1A));
    layout->bodyBytes = peekBe16(source, 0x1C);
    if (layout->samples > MkSamples || layout->length == 0 || layout->length > 128 || layout->patterns == 0 ||
        layout->patterns > 64)
        return false;
    layout->ordersAt = SamplesOffset + 8u * static_cast<uint32_t>(layout->samples);
    layout->offsetsAt = layout->ordersAt + 2u * static_cast<uint32_t>(layout->length);
    const uint64_t bodyName = layout->offsetsAt + 2u * static_cast<uint32_t>(layout->patterns);
    // The stored offset must equal the computed place of "BODY". For example, 31 samples, 10
    // positions and 8 patterns put the orders at 278, the offsets at 298 and "BODY" at 314, so the
    // word at 0x14 must be 310.
    if (peekBe16(source, 0x14) + 4u != bodyName || !sourceMatches(source, bodyName, "BODY")) return false;
    layout->bodyAt = bodyName + 4;
    layout->sampleBytes = 0;
    for (int32_t i = 0; i < layout->samples; i++) {
        const uint64_t at = SamplesOffset + 8u * static_cast<uint32_t>(i);
        const OutSample s{static_cast<uint16_t>(peekBe16(source, at + 2)), 0, sourcePeek(source, at + 1),
                          static_cast<uint16_t>(peekBe16(source, at + 4)),
                          static_cast<uint16_t>(peekBe16(source, at + 6))};
        // The number byte later indexes dataOf and picks the output sample, so it must stay below
        // MkSamples.
        if (sourcePeek(source, at) >= MkSamples || !plausibleSample(s, 0)) return false;
        layout->sampleBytes += 2ull * s.length;
    }
    // Each song position must name an existing pattern, since the unpacker writes patterns up to
    // the highest one named.
    for (int32_t i = 0; i < layout->length; i++)
        if (peekBe16(source, layout->ordersAt + 2u * static_cast<uint32_t>(i)) >=
            static_cast<uint32_t>(layout->patterns))
            return false;
    for (int32_t i = 0; i < layout->patterns; i++)
        if (peekBe16(source, layout->offsetsAt + 2u * static_cast<uint32_t>(i)) >= layout->bodyBytes) return false;
    const uint64_t samplesName = layout->bodyAt + layout->bodyBytes;
    // A view cut short may end before "SAMP", so the name is checked only when the whole file is
    // held.
    if (!source.failed && !sourceMatches(source, samplesName, "SAMP")) return false;
    return fitsFile(source, samplesName + 4, layout->sampleBytes);
}

// Reads one pattern into `pattern`, or only checks it when `pattern` is null. It fails if the
// pattern would run past `end`. A mask of 0x8005, for instance, brings cells for channels 0 and 2
// (8 bytes) and ends the pattern.
bool walkPattern(const Source& source, uint64_t at, uint64_t end, uint8_t* pattern) {
    for (int32_t row = 0; row < MkRows; row++) {
        if (at + 2 > end) return false;
        const uint32_t mask = peekBe16(source, at);
        at += 2;
        // Only the channel bits and the last-row bit may be set.
        if (mask & 0x7FF0) return false;
        for (int32_t c = 0; c < MkChannels; c++) {
            if (!(mask & (1u << c))) continue;
            uint8_t cell[4];
            peekCell(source, at, cell);
            at += 4;
            if (at > end || !plausibleMkCell(cell)) return false;
            if (pattern != nullptr)
                for (int32_t i = 0; i < 4; i++) mkCellBytes(pattern, row, c)[i] = cell[i];
        }
        if (mask & 0x8000) break;
    }
    return true;
}

bool detectNovotrade(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    // A cut-short view may not hold the patterns, so the header checks alone decide.
    if (source.failed) return true;
    for (int32_t p = 0; p < layout.patterns; p++) {
        const uint64_t at = layout.bodyAt + peekBe16(source, layout.offsetsAt + 2u * static_cast<uint32_t>(p));
        if (!walkPattern(source, at, layout.bodyAt + layout.bodyBytes, nullptr)) return false;
    }
    return true;
}

bool unpackNovotrade(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    modOutTitle(out, source, 4, 16);
    // The samples by number; their data in the order the headers come.
    uint64_t dataAt = layout.bodyAt + layout.bodyBytes + 4;
    // Indexed by sample number; entries stay zero for numbers no header lists.
    uint64_t dataOf[MkSamples] = {};
    for (int32_t i = 0; i < layout.samples; i++) {
        const uint64_t at = SamplesOffset + 8u * static_cast<uint32_t>(i);
        const OutSample s{static_cast<uint16_t>(peekBe16(source, at + 2)), 0, sourcePeek(source, at + 1),
                          static_cast<uint16_t>(peekBe16(source, at + 4)),
                          static_cast<uint16_t>(peekBe16(source, at + 6))};
        modOutSample(out, sourcePeek(source, at), s);
        dataOf[sourcePeek(source, at)] = dataAt;
        // The sample data follow one another in header order, whatever the numbers are.
        dataAt += 2ull * s.length;
    }
    uint8_t orders[128];
    for (int32_t i = 0; i < layout.length; i++)
        orders[i] = static_cast<uint8_t>(peekBe16(source, layout.ordersAt + 2u * static_cast<uint32_t>(i)));
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    // Only patterns up to the highest one the song names are written. Orders 0, 2, 1 give three
    // patterns, read by number from the offset table.
    int32_t patterns = 0;
    for (int32_t i = 0; i < layout.length; i++)
        if (orders[i] + 1 > patterns) patterns = orders[i] + 1;
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        const uint64_t at = layout.bodyAt + peekBe16(source, layout.offsetsAt + 2u * static_cast<uint32_t>(p));
        if (pattern == nullptr || !walkPattern(source, at, layout.bodyAt + layout.bodyBytes, pattern)) return false;
    }
    // The data are written in sample-number order, each from the offset recorded for it; samples
    // of length zero get none.
    for (int32_t i = 0; i < MkSamples; i++) {
        const OutSample s = modOutSampleOf(out, i);
        if (s.length != 0) modOutSampleData(out, source, dataOf[i], 2u * s.length);
    }
    return !out.failed;
}

}  // namespace

// False: these files are matched among the packers without a MOD signature.
extern const ModulePacker NovotradePacker = {"Novotrade Packer", detectNovotrade, unpackNovotrade, false};

}  // namespace engine
