// Heatseeker modules: the 8-byte sample headers, song length, restart byte and the
// 128 orders, then each pattern's four tracks one after the other and the sample
// data. A track is 64 rows of 4-byte cells, packed: a cell starting 0x80 stands
// for its last byte plus one empty rows, and one starting 0xC0 for a whole track
// stored earlier (its number, counted over every track stored, times four in the
// last two bytes).
#include <cstdlib>
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SongLengthOffset = 248;
constexpr uint32_t OrdersOffset = 250;
constexpr uint32_t PatternsOffset = 378;
constexpr uint32_t MaxTracks = MkMaxPatterns * MkChannels;

// Walks one track from `at`: its end goes to *end and, when `cells` is given, its
// rows to cells[row * 16 ...] (a pattern's stride). A track that is another's copy
// names it in *copyOf. False when the track is broken.
bool walkTrack(const Source& source, uint64_t at, uint64_t* end, uint32_t* copyOf) {
    *copyOf = MaxTracks;
    int32_t row = 0;
    while (row < MkRows) {
        if (at + 4 > source.size) return false;
        uint8_t cell[4];
        peekCell(source, at, cell);
        at += 4;
        if (cell[0] == 0x80) {
            if (cell[1] != 0 || cell[2] != 0 || row + cell[3] + 1 > MkRows) return false;
            row += cell[3] + 1;
        } else if (cell[0] == 0xC0) {
            if (row != 0 || cell[1] != 0 || (cell[3] & 3) != 0) return false;
            *copyOf = (static_cast<uint32_t>(cell[2]) << 8 | cell[3]) / 4;
            row = MkRows;
        } else if (plausibleMkCell(cell)) {
            row++;
        } else {
            return false;
        }
    }
    *end = at;
    return true;
}

// Each track's start; false when some track is broken. *end is where the last ends.
bool findTracks(const Source& source, int32_t patterns, uint32_t* starts, uint64_t* end) {
    uint64_t at = PatternsOffset;
    // A module whose tracks hold nothing packed is no Heatseeker module: it
    // packs the empty rows of every song.
    bool packed = false;
    const uint32_t tracks = static_cast<uint32_t>(patterns) * MkChannels;
    for (uint32_t t = 0; t < tracks; t++) {
        uint32_t copyOf = 0;
        starts[t] = static_cast<uint32_t>(at);
        const uint64_t start = at;
        if (!walkTrack(source, at, &at, &copyOf)) return false;
        if (copyOf != MaxTracks && copyOf >= t) return false;
        if (at - start != MkRows * 4u) packed = true;
    }
    *end = at;
    return packed;
}

bool detectHeatseeker(const Source& source) {
    uint64_t sampleBytes = 0;
    if (source.size < PatternsOffset || !plausibleSamples8(source, 0, MkSamples, 0, &sampleBytes)) return false;
    const uint32_t length = sourcePeek(source, SongLengthOffset);
    if (length == 0 || length > 127 || sourcePeek(source, SongLengthOffset + 1) != 0x7F) return false;
    const int32_t patterns = patternsNamed(source, OrdersOffset, 128);
    if (patterns > 64) return false;
    if (source.failed) return true;
    uint32_t starts[MaxTracks];
    uint64_t end = 0;
    return findTracks(source, patterns, starts, &end) && fitsFile(source, end, sampleBytes);
}

// Writes track `t` into channel `channel` of the pattern, following copies back.
void writeTrack(const Source& source, const uint32_t* starts, uint32_t t, uint8_t* pattern, int32_t channel) {
    for (int32_t hops = 0; hops < static_cast<int32_t>(MaxTracks); hops++) {
        uint64_t at = starts[t];
        int32_t row = 0;
        while (row < MkRows) {
            uint8_t cell[4];
            peekCell(source, at, cell);
            at += 4;
            if (cell[0] == 0x80) {
                row += cell[3] + 1;
            } else if (cell[0] == 0xC0) {
                t = (static_cast<uint32_t>(cell[2]) << 8 | cell[3]) / 4;
                break;
            } else {
                memcpy(mkCellBytes(pattern, row++, channel), cell, 4);
            }
        }
        if (row >= MkRows) return;
    }
}

bool unpackHeatseeker(const Source& source, ModOut& out) {
    for (int32_t i = 0; i < MkSamples; i++) modOutSample(out, i, peekSample8(source, 8u * static_cast<uint32_t>(i)));
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    modOutSong(out, orders, 128, sourcePeek(source, SongLengthOffset), sourcePeek(source, SongLengthOffset + 1));
    const int32_t patterns = patternsNamed(source, OrdersOffset, 128);
    uint32_t* starts = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * MaxTracks));
    uint64_t end = 0;
    if (starts == nullptr || patterns > 64 || !findTracks(source, patterns, starts, &end)) {
        free(starts);
        return false;
    }
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) break;
        for (int32_t c = 0; c < MkChannels; c++)
            writeTrack(source, starts, static_cast<uint32_t>(p * MkChannels + c), pattern, c);
    }
    free(starts);
    modOutAllSampleData(out, source, end);
    return !out.failed;
}

}  // namespace

extern const ModulePacker HeatseekerPacker = {"Heatseeker", detectHeatseeker, unpackHeatseeker, false};

}  // namespace engine
