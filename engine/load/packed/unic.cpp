// UNIC Tracker modules. The module's header with each sample's header laid out
// anew (20-byte name, signed fine tune word, length, a byte, volume, loop start,
// loop length), the song length, a zero byte and 128 orders; then, in version 1
// only, the signature ("M.K.", "UNIC" or none at all). Version 2 keeps no title
// and no signature. The patterns hold 3-byte cells: the sample's high bit and
// the note number (1 = C-1), the sample's low nibble and the command, the
// parameter. The pattern break's row is hexadecimal. The loop start counts
// words in some files and double words in others: the loops show which.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SampleHeaderBytes = 30;
constexpr uint32_t CellBytes = 3;
constexpr uint32_t PatternBytes = MkRows * MkChannels * CellBytes;

struct Layout {
    uint32_t samplesAt;
    uint32_t songAt;  // song length, zero, orders
    uint64_t patternsAt;
    int32_t patterns;
    uint64_t sampleBytes;
    bool loopStartInLongs;
};

OutSample readSample(const Source& source, const Layout& layout, int32_t index, bool longs) {
    const uint64_t at = layout.samplesAt + SampleHeaderBytes * static_cast<uint32_t>(index) + 20;
    const int32_t finetune = static_cast<int16_t>(peekBe16(source, at));
    uint32_t loopStart = peekBe16(source, at + 6);
    if (longs) loopStart *= 2;
    return OutSample{static_cast<uint16_t>(peekBe16(source, at + 2)), static_cast<uint8_t>(finetune & 0x0F),
                     sourcePeek(source, at + 5), static_cast<uint16_t>(loopStart),
                     static_cast<uint16_t>(peekBe16(source, at + 8))};
}

bool unicCell(const uint8_t* cell) { return (cell[0] & 0x80) == 0 && (cell[0] & 0x3F) <= 36; }

// A 4-byte cell a module's tracker could write: its period on the note tables.
bool trackerCell(const uint8_t* cell) {
    const uint32_t period = (cell[0] & 0x0Fu) << 8 | cell[1];
    return (cell[0] & 0xE0) == 0 && (period == 0 || (period >= 108 && period <= 907));
}

bool layoutOf(const Source& source, bool second, Layout* layout) {
    layout->samplesAt = second ? 0 : 20;
    layout->songAt = layout->samplesAt + MkSamples * SampleHeaderBytes;
    const uint32_t length = sourcePeek(source, layout->songAt);
    if (length == 0 || length > 128 || sourcePeek(source, layout->songAt + 1) > 0x7F) return false;
    layout->patterns = patternsNamed(source, layout->songAt + 2, 128);
    if (layout->patterns > 64) return false;
    // Fine tunes of -8..7 and loops inside the samples, counting the loop start in
    // words or in double words; double words when every loop fits so.
    bool fitsWords = true, fitsLongs = true;
    layout->sampleBytes = 0;
    for (int32_t i = 0; i < MkSamples; i++) {
        const uint64_t at = layout->samplesAt + SampleHeaderBytes * static_cast<uint32_t>(i) + 20;
        const int32_t finetune = static_cast<int16_t>(peekBe16(source, at));
        if (finetune < -8 || finetune > 7 || sourcePeek(source, at + 4) != 0) return false;
        fitsWords = fitsWords && plausibleSample(readSample(source, *layout, i, false), 0);
        fitsLongs = fitsLongs && plausibleSample(readSample(source, *layout, i, true), 0);
        layout->sampleBytes += 2ull * peekBe16(source, at + 2);
    }
    if (!fitsWords && !fitsLongs) return false;
    layout->loopStartInLongs = fitsLongs;
    if (layout->sampleBytes == 0) return false;
    const uint64_t patternBytes = static_cast<uint64_t>(layout->patterns) * PatternBytes;
    const uint32_t afterOrders = layout->songAt + 130;
    if (second) {
        layout->patternsAt = afterOrders;
    } else {
        // "M.K." or "UNIC" before the patterns, or no signature; with none, the
        // file's size tells whether four bytes lie there all the same.
        const bool signature = sourceMatches(source, afterOrders, "M.K.") || sourceMatches(source, afterOrders, "UNIC");
        if (!signature && peekBe32(source, afterOrders) != 0) return false;
        layout->patternsAt = afterOrders + 4;
        if (!signature && !fitsFile(source, layout->patternsAt + patternBytes, layout->sampleBytes))
            layout->patternsAt = afterOrders;
    }
    return fitsFile(source, layout->patternsAt + patternBytes, layout->sampleBytes);
}

bool detectVersion(const Source& source, bool second) {
    Layout layout;
    if (!layoutOf(source, second, &layout)) return false;
    const uint64_t end = layout.patternsAt + static_cast<uint64_t>(layout.patterns) * PatternBytes;
    for (uint64_t at = layout.patternsAt; at < end && at + CellBytes <= source.size; at += CellBytes) {
        const uint8_t cell[3] = {sourcePeek(source, at), sourcePeek(source, at + 1), sourcePeek(source, at + 2)};
        if (!unicCell(cell)) return false;
    }
    // Under "M.K." the file may be a module with 4-byte cells: it is one unless
    // some cell of that reading is none a tracker writes.
    if (!second && sourceMatches(source, layout.songAt + 130, "M.K.")) {
        const uint64_t modEnd = layout.patternsAt + static_cast<uint64_t>(layout.patterns) * MkPatternBytes;
        for (uint64_t at = layout.patternsAt; at + 4 <= modEnd && at + 4 <= source.size; at += 4) {
            uint8_t cell[4];
            peekCell(source, at, cell);
            if (!trackerCell(cell)) return true;
        }
        return false;
    }
    return true;
}

uint8_t decimalRow(uint8_t row) { return static_cast<uint8_t>((row / 10) << 4 | (row % 10)); }

bool unpackVersion(const Source& source, ModOut& out, bool second) {
    Layout layout;
    if (!layoutOf(source, second, &layout)) return false;
    if (!second) modOutTitle(out, source, 0, 20);
    for (int32_t i = 0; i < MkSamples; i++) {
        modOutSampleName(out, i, source, layout.samplesAt + SampleHeaderBytes * static_cast<uint32_t>(i), 20);
        modOutSample(out, i, readSample(source, layout, i, layout.loopStartInLongs));
    }
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(source, layout.songAt + 2 + i);
    modOutSong(out, orders, 128, sourcePeek(source, layout.songAt), 0x7F);
    uint64_t at = layout.patternsAt;
    for (int32_t p = 0; p < layout.patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t row = 0; row < MkRows; row++) {
            for (int32_t c = 0; c < MkChannels; c++, at += CellBytes) {
                const uint8_t b0 = sourcePeek(source, at), b1 = sourcePeek(source, at + 1);
                uint8_t parameter = sourcePeek(source, at + 2);
                const uint32_t note = b0 & 0x3F;
                const uint32_t sample = ((b0 >> 2) & 0x10) | (b1 >> 4);
                if (note > 36) return false;
                if ((b1 & 0x0F) == 0x0D) parameter = decimalRow(parameter);
                mkCell(pattern, row, c, sample, note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0, b1 & 0x0F,
                       parameter);
            }
        }
    }
    modOutAllSampleData(out, source, at);
    return !out.failed;
}

bool detect1(const Source& source) { return detectVersion(source, false); }
bool detect2(const Source& source) { return detectVersion(source, true); }
bool unpack1(const Source& source, ModOut& out) { return unpackVersion(source, out, false); }
bool unpack2(const Source& source, ModOut& out) { return unpackVersion(source, out, true); }

}  // namespace

extern const ModulePacker Unic1Packer = {"UNIC Tracker", detect1, unpack1, true};
extern const ModulePacker Unic2Packer = {"UNIC Tracker 2", detect2, unpack2, false};

}  // namespace engine
