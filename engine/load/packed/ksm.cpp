// Kefrens Sound Machine modules: "M.", a 13-byte title and "a"; 15 sample headers
// of 32 bytes (a coded name, the file offset of the data, the length in bytes,
// the volume, a byte, the loop start in bytes); from 512 the four track numbers
// of each song position, up to a first 0xFF; from 1536 the tracks, 64 cells of 3
// bytes (note number with 1 = C-1, sample and command, parameter). Its volume
// slide is command D.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr int32_t Samples = 15;
constexpr uint32_t SamplesOffset = 32;
constexpr uint32_t SampleHeaderBytes = 32;
constexpr uint32_t PositionsOffset = 512;
constexpr uint32_t TracksOffset = 1536;
constexpr uint32_t TrackBytes = MkRows * 3;

struct Layout {
    int32_t length;
    uint32_t tracks;
};

bool layoutOf(const Source& source, Layout* layout) {
    if (!sourceMatches(source, 0, "M.") || sourcePeek(source, 15) != 'a') return false;
    layout->length = 0;
    uint32_t highest = 0;
    while (layout->length < 256 && sourcePeek(source, PositionsOffset + 4u * layout->length) != 0xFF) {
        for (uint32_t c = 0; c < MkChannels; c++) {
            const uint32_t track = sourcePeek(source, PositionsOffset + 4u * layout->length + c);
            if (track > highest) highest = track;
        }
        layout->length++;
    }
    if (layout->length == 0 || layout->length > 128 || highest == 0xFF) return false;
    layout->tracks = highest + 1;
    const uint64_t tracksEnd = TracksOffset + static_cast<uint64_t>(layout->tracks) * TrackBytes;
    uint64_t next = tracksEnd;
    for (int32_t i = 0; i < Samples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i) + 16;
        const uint32_t address = peekBe32(source, at), bytes = peekBe16(source, at + 4);
        if (sourcePeek(source, at + 6) > 64 || peekBe16(source, at + 8) > bytes) return false;
        // The data lie one after the other behind the tracks.
        if (address != next) return false;
        next += bytes;
    }
    if (source.failed) return true;
    for (uint64_t at = TracksOffset; at < tracksEnd; at += 3)
        if (sourcePeek(source, at) > 36) return false;
    return source.size + 64 >= next && source.size <= next + 4096;
}

bool detectKsm(const Source& source) {
    Layout layout;
    return layoutOf(source, &layout);
}

bool unpackKsm(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    modOutTitle(out, source, 2, 13);
    for (int32_t i = 0; i < Samples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i) + 16;
        const uint32_t bytes = peekBe16(source, at + 4), loopStart = peekBe16(source, at + 8);
        OutSample s{static_cast<uint16_t>(bytes / 2), 0, sourcePeek(source, at + 6), 0, 1};
        if (loopStart != 0) {
            s.loopStart = static_cast<uint16_t>(loopStart / 2);
            s.loopLength = static_cast<uint16_t>(s.length - s.loopStart);
        }
        modOutSample(out, i, s);
    }
    // Each position's four tracks as one pattern, the same four sharing one.
    uint8_t orders[128];
    uint8_t sets[128][MkChannels];
    int32_t patterns = 0;
    for (int32_t p = 0; p < layout.length; p++) {
        uint8_t set[MkChannels];
        for (uint32_t c = 0; c < MkChannels; c++) set[c] = sourcePeek(source, PositionsOffset + 4u * p + c);
        int32_t found = 0;
        while (found < patterns && memcmp(sets[found], set, MkChannels) != 0) found++;
        if (found == patterns) memcpy(sets[patterns++], set, MkChannels);
        orders[p] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t c = 0; c < MkChannels; c++) {
            const uint64_t track = TracksOffset + static_cast<uint64_t>(sets[p][c]) * TrackBytes;
            for (int32_t row = 0; row < MkRows; row++) {
                const uint64_t at = track + 3u * static_cast<uint32_t>(row);
                const uint8_t note = sourcePeek(source, at), second = sourcePeek(source, at + 1);
                uint8_t command = second & 0x0F;
                if (command == 0xD) command = 0xA;
                mkCell(pattern, row, c, second >> 4, note != 0 ? notePeriod(note - 1) : 0, command,
                       sourcePeek(source, at + 2));
            }
        }
    }
    for (int32_t i = 0; i < Samples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i) + 16;
        modOutSampleData(out, source, peekBe32(source, at), peekBe16(source, at + 4) & ~1u);
    }
    return !out.failed;
}

}  // namespace

extern const ModulePacker KsmPacker = {"Kefrens Sound Machine", detectKsm, unpackKsm, false};

}  // namespace engine
