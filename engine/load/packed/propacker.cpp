// ProPacker 1.0, 2.1 and 3.0 modules: the sample headers of the module (8 bytes
// each, no names), the song length and restart byte, then four lists of 128
// track numbers, one per channel: each song position plays the tracks its
// entries name. Behind them the tracks, 64 rows each, and the sample data.
//   1.0  a track holds its 64 cells as the module does (256 bytes);
//   2.1  a track holds 64 words, each the number of a cell in a table of the
//        module's 4-byte cells stored behind the tracks with its size first;
//   3.0  as 2.1, but each word is the cell's byte offset in that table.
// Every distinct set of four tracks becomes one pattern, in the order the song
// first plays it.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SampleHeaderBytes = 8;
constexpr uint32_t SongLengthOffset = 248;
constexpr uint32_t TrackListsOffset = 250;
constexpr uint32_t TracksOffset = 762;
constexpr uint32_t TrackCellBytes = 256;
constexpr uint32_t TrackWordBytes = 128;

enum Version { V10, V21, V30 };

OutSample readSample(const Source& source, uint64_t at) {
    return OutSample{static_cast<uint16_t>(peekBe16(source, at)), sourcePeek(source, at + 2),
                     sourcePeek(source, at + 3), static_cast<uint16_t>(peekBe16(source, at + 4)),
                     static_cast<uint16_t>(peekBe16(source, at + 6))};
}

// The 31 headers as a tracker could write them, some sample among them; their
// data bytes go to *bytes.
bool plausibleSamples(const Source& source, uint64_t* bytes) {
    *bytes = 0;
    for (uint32_t i = 0; i < MkSamples; i++) {
        const OutSample s = readSample(source, i * SampleHeaderBytes);
        if (!plausibleSample(s, 0)) return false;
        *bytes += 2ull * s.length;
    }
    return *bytes != 0;
}

// The count of tracks the song's positions name (0: the lists are not a song's).
uint32_t trackCount(const Source& source) {
    const uint32_t length = sourcePeek(source, SongLengthOffset);
    if (length == 0 || length > 127 || sourcePeek(source, SongLengthOffset + 1) > 127) return 0;
    uint32_t highest = 0;
    for (uint32_t c = 0; c < MkChannels; c++) {
        for (uint32_t p = 0; p < 128; p++) {
            const uint32_t track = sourcePeek(source, TrackListsOffset + 128 * c + p);
            // Positions past the song's end are left empty.
            if (p >= length && track != 0) return 0;
            if (track > highest) highest = track;
        }
    }
    return highest + 1;
}

// The size of the cell table of a 2.1 or 3.0 module, and the highest reference
// its tracks hold into it (as stored).
uint32_t tableSize(const Source& source, uint32_t tracks) {
    return peekBe32(source, TracksOffset + tracks * TrackWordBytes);
}

uint32_t highestReference(const Source& source, uint32_t tracks, bool* allAligned) {
    uint32_t highest = 0;
    *allAligned = true;
    const uint64_t end = TracksOffset + static_cast<uint64_t>(tracks) * TrackWordBytes;
    for (uint64_t at = TracksOffset; at < end; at += 2) {
        const uint32_t value = peekBe16(source, at);
        if (value > highest) highest = value;
        if (value % 4 != 0) *allAligned = false;
    }
    return highest;
}

bool detectVersion(const Source& source, Version version) {
    if (source.size < TracksOffset) return false;
    uint64_t sampleBytes = 0;
    if (!plausibleSamples(source, &sampleBytes)) return false;
    const uint32_t tracks = trackCount(source);
    if (tracks == 0) return false;
    if (version == V10) {
        const uint64_t end = TracksOffset + static_cast<uint64_t>(tracks) * TrackCellBytes;
        for (uint64_t at = TracksOffset; at < end && at + 4 <= source.size; at += 4) {
            const uint8_t cell[4] = {sourcePeek(source, at), sourcePeek(source, at + 1), sourcePeek(source, at + 2),
                                     sourcePeek(source, at + 3)};
            if (!plausibleMkCell(cell)) return false;
        }
        return fitsFile(source, end, sampleBytes);
    }
    const uint64_t tableAt = TracksOffset + static_cast<uint64_t>(tracks) * TrackWordBytes + 4;
    if (source.failed && source.size < tableAt) return true;
    const uint32_t size = tableSize(source, tracks);
    if (size == 0 || size % 4 != 0 || size > 0x10000 * 4u) return false;
    bool aligned = false;
    const uint32_t highest = highestReference(source, tracks, &aligned);
    if (version == V30 ? (!aligned || highest >= size) : (aligned || highest >= size / 4)) return false;
    for (uint64_t at = tableAt; at < tableAt + size && at + 4 <= source.size; at += 4) {
        const uint8_t cell[4] = {sourcePeek(source, at), sourcePeek(source, at + 1), sourcePeek(source, at + 2),
                                 sourcePeek(source, at + 3)};
        if (!plausibleMkCell(cell)) return false;
    }
    return fitsFile(source, tableAt + size, sampleBytes);
}

bool unpackVersion(const Source& source, ModOut& out, Version version) {
    for (int32_t i = 0; i < MkSamples; i++) modOutSample(out, i, readSample(source, i * SampleHeaderBytes));
    const uint32_t tracks = trackCount(source);
    const int32_t length = sourcePeek(source, SongLengthOffset);
    if (tracks == 0) return false;
    const uint64_t tableAt = TracksOffset + static_cast<uint64_t>(tracks) * TrackWordBytes + 4;
    const uint32_t size = version == V10 ? 0 : tableSize(source, tracks);
    // Each distinct set of four tracks is one pattern.
    uint8_t sets[128][MkChannels];
    uint8_t orders[128];
    int32_t patterns = 0;
    for (int32_t p = 0; p < length; p++) {
        uint8_t set[MkChannels];
        for (uint32_t c = 0; c < MkChannels; c++) set[c] = sourcePeek(source, TrackListsOffset + 128 * c + p);
        int32_t found = 0;
        while (found < patterns && memcmp(sets[found], set, MkChannels) != 0) found++;
        if (found == patterns) memcpy(sets[patterns++], set, MkChannels);
        orders[p] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, length, length, sourcePeek(source, SongLengthOffset + 1));
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t c = 0; c < MkChannels; c++) {
            const uint32_t track = sets[p][c];
            for (int32_t row = 0; row < MkRows; row++) {
                uint64_t cellAt = 0;
                if (version == V10) {
                    cellAt = TracksOffset + track * TrackCellBytes + 4u * row;
                } else {
                    uint32_t reference = peekBe16(source, TracksOffset + track * TrackWordBytes + 2u * row);
                    if (version == V21) reference *= 4;
                    if (reference + 4 > size) return false;
                    cellAt = tableAt + reference;
                }
                uint8_t* cell = mkCellBytes(pattern, row, c);
                for (uint32_t i = 0; i < 4; i++) cell[i] = sourcePeek(source, cellAt + i);
            }
        }
    }
    const uint64_t dataAt =
        version == V10 ? TracksOffset + static_cast<uint64_t>(tracks) * TrackCellBytes : tableAt + size;
    modOutAllSampleData(out, source, dataAt);
    return !out.failed;
}

bool detect10(const Source& source) { return detectVersion(source, V10); }
bool detect21(const Source& source) { return detectVersion(source, V21); }
bool detect30(const Source& source) { return detectVersion(source, V30); }
bool unpack10(const Source& source, ModOut& out) { return unpackVersion(source, out, V10); }
bool unpack21(const Source& source, ModOut& out) { return unpackVersion(source, out, V21); }
bool unpack30(const Source& source, ModOut& out) { return unpackVersion(source, out, V30); }

}  // namespace

extern const ModulePacker ProPacker10 = {"ProPacker 1.0", detect10, unpack10, false};
extern const ModulePacker ProPacker21 = {"ProPacker 2.1", detect21, unpack21, false};
extern const ModulePacker ProPacker30 = {"ProPacker 3.0", detect30, unpack30, false};

}  // namespace engine
