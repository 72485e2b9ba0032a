// The Dark Demon's modules: the song length, a byte, 128 orders; 14-byte sample
// headers (the file offset of the data, the length, fine tune, volume, the file
// offset of the loop and its length); the sample data from 0x234, one after the
// other; then the patterns, 64 rows of 4 cells of sample, note number times two
// (2 = C-1), command and parameter.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t OrdersOffset = 2;
constexpr uint32_t SamplesOffset = 130;
constexpr uint32_t SampleHeaderBytes = 14;
constexpr uint32_t SampleDataOffset = 0x234;

// The pattern count, and the file offset where the patterns begin, which is just past the last
// sample's data.
struct Layout {
    int32_t patterns;
    uint64_t patternsAt;
};

// Checks the header and works out the layout. The song length must be 1..128 and the orders may
// name at most 64 patterns. Each sample's data must start where the one before it ends, beginning
// at 0x234. For example, if sample 0 has 100 words, sample 1 must start at 0x234 + 200 = 0x2FC.
bool layoutOf(const Source& source, Layout* layout) {
    const uint32_t length = sourcePeek(source, 0);
    if (length == 0 || length > 128) return false;
    layout->patterns = patternsNamed(source, OrdersOffset, 128);
    if (layout->patterns > 64) return false;
    uint64_t next = SampleDataOffset;
    bool sound = false;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        const uint32_t data = peekBe32(source, at), loop = peekBe32(source, at + 8);
        const uint32_t words = peekBe16(source, at + 4), loopWords = peekBe16(source, at + 12);
        if (data != next || loop < data || sourcePeek(source, at + 6) > 15 || sourcePeek(source, at + 7) > 64)
            return false;
        // The loop start in words is its byte distance from the data, halved. The loop must end
        // within the sample, and this is checked only when the loop is longer than one word.
        if (loopWords > 1 && (loop - data) / 2 + loopWords > words) return false;
        next += 2ull * words;
        sound = sound || words != 0;
    }
    layout->patternsAt = next;
    // At least one sample must hold data.
    if (!sound) return false;
    const uint64_t end = next + static_cast<uint64_t>(layout->patterns) * MkPatternBytes;
    // The file may end up to 64 bytes before the end of the patterns, or run up to 4096 bytes past
    // it.
    return source.failed || (source.size + 64 >= end && source.size <= end + 4096);
}

// The sample must be 0..31, the note byte even and at most 72, and the command 0..15.
bool validCell(const uint8_t* cell) { return cell[0] <= 31 && (cell[1] & 1) == 0 && cell[1] <= 72 && cell[2] <= 15; }

bool detectDarkDemon(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    const uint64_t end = layout.patternsAt + static_cast<uint64_t>(layout.patterns) * MkPatternBytes;
    // The scan also stops at the end of the file, so a short file is checked only as far as it
    // goes.
    for (uint64_t at = layout.patternsAt; at < end && at + 4 <= source.size; at += 4) {
        uint8_t cell[4];
        peekCell(source, at, cell);
        if (!validCell(cell)) return false;
    }
    return true;
}

bool unpackDarkDemon(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        const uint32_t data = peekBe32(source, at), loop = peekBe32(source, at + 8);
        // The loop start is passed on as a word offset from the sample's own data.
        modOutSample(out, i,
                     OutSample{static_cast<uint16_t>(peekBe16(source, at + 4)), sourcePeek(source, at + 6),
                               sourcePeek(source, at + 7), static_cast<uint16_t>((loop - data) / 2),
                               static_cast<uint16_t>(peekBe16(source, at + 12))});
    }
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    modOutSong(out, orders, 128, sourcePeek(source, 0), 0x7F);
    uint64_t at = layout.patternsAt;
    for (int32_t p = 0; p < layout.patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t row = 0; row < MkRows; row++) {
            for (int32_t c = 0; c < MkChannels; c++, at += 4) {
                uint8_t cell[4];
                peekCell(source, at, cell);
                if (!validCell(cell)) return false;
                // A note byte of 2 gives note 0, which is C-1. A byte of 24 gives note 11.
                mkCell(pattern, row, c, cell[0], cell[1] != 0 ? notePeriod(cell[1] / 2 - 1) : 0, cell[2], cell[3]);
            }
        }
    }
    // The sample data spans from 0x234 up to the start of the patterns.
    modOutSampleData(out, source, SampleDataOffset, static_cast<uint32_t>(layout.patternsAt - SampleDataOffset));
    return !out.failed;
}

}  // namespace

extern const ModulePacker DarkDemonPacker = {"The Dark Demon", detectDarkDemon, unpackDarkDemon, false};

}  // namespace engine
