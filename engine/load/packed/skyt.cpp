// SKYT modules: the 8-byte sample headers (a loop length of 0: no loop), eight
// zero bytes, "SKYT", the song length less one and, for each song position, the
// numbers of its four tracks (words; 0 is the empty track, which is not stored).
// After a zero byte the tracks, 64 rows of 4 bytes (note number with 1 = C-1,
// sample, command, parameter), then the sample data.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SignatureOffset = 256;
constexpr uint32_t LengthOffset = 260;
constexpr uint32_t PositionsOffset = 261;
constexpr uint32_t TrackBytes = MkRows * 4;

struct Layout {
    int32_t length;     // song positions
    uint32_t tracks;    // tracks stored
    uint64_t tracksAt;  // where they start
    uint64_t sampleBytes;
};

bool layoutOf(const Source& source, Layout* layout) {
    if (!sourceMatches(source, SignatureOffset, "SKYT")) return false;
    for (uint32_t i = 248; i < SignatureOffset; i++)
        if (sourcePeek(source, i) != 0) return false;
    if (!plausibleSamples8(source, 0, MkSamples, 0, &layout->sampleBytes)) return false;
    layout->length = sourcePeek(source, LengthOffset) + 1;
    if (layout->length > 128) return false;
    layout->tracksAt = PositionsOffset + 8u * static_cast<uint32_t>(layout->length) + 1;
    if (sourcePeek(source, layout->tracksAt - 1) != 0) return false;
    uint32_t highest = 0;
    for (int32_t i = 0; i < layout->length * MkChannels; i++) {
        const uint32_t track = peekBe16(source, PositionsOffset + 2u * static_cast<uint32_t>(i));
        if (track > highest) highest = track;
    }
    layout->tracks = highest;
    if (highest > MkMaxPatterns * MkChannels) return false;
    const uint64_t end = layout->tracksAt + static_cast<uint64_t>(highest) * TrackBytes;
    for (uint64_t at = layout->tracksAt; at < end && at + 4 <= source.size; at += 4) {
        if (sourcePeek(source, at) > 36 || sourcePeek(source, at + 1) > 31 || sourcePeek(source, at + 2) > 0x0F)
            return false;
    }
    return fitsFile(source, end, layout->sampleBytes);
}

bool detectSkyt(const Source& source) {
    Layout layout;
    return layoutOf(source, &layout);
}

bool unpackSkyt(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < MkSamples; i++) {
        OutSample s = peekSample8(source, 8u * static_cast<uint32_t>(i));
        modOutSample(out, i, s);
    }
    // Each position's four tracks as one pattern, the same four sharing one.
    uint8_t orders[128];
    uint32_t sets[128][MkChannels];
    int32_t patterns = 0;
    for (int32_t p = 0; p < layout.length; p++) {
        uint32_t set[MkChannels];
        for (int32_t c = 0; c < MkChannels; c++)
            set[c] = peekBe16(source, PositionsOffset + 8u * static_cast<uint32_t>(p) + 2u * static_cast<uint32_t>(c));
        int32_t found = 0;
        while (found < patterns && memcmp(sets[found], set, sizeof set) != 0) found++;
        if (found == patterns) memcpy(sets[patterns++], set, sizeof set);
        orders[p] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t c = 0; c < MkChannels; c++) {
            if (sets[p][c] == 0) continue;
            const uint64_t track = layout.tracksAt + static_cast<uint64_t>(sets[p][c] - 1) * TrackBytes;
            for (int32_t row = 0; row < MkRows; row++) {
                uint8_t cell[4];
                peekCell(source, track + 4u * static_cast<uint32_t>(row), cell);
                const int32_t note = cell[0] != 0 ? cell[0] - 1 : NoNoteIndex;
                mkCell(pattern, row, c, cell[1], notePeriod(note), cell[2], cell[3]);
            }
        }
    }
    modOutAllSampleData(out, source, layout.tracksAt + static_cast<uint64_t>(layout.tracks) * TrackBytes);
    return !out.failed;
}

}  // namespace

extern const ModulePacker SkytPacker = {"SKYT Packer", detectSkyt, unpackSkyt, false};

}  // namespace engine
