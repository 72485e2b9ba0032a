// Tracker Packer 1, 2 and 3 modules.
//   1  "MEXX", the file's size, the title, the file offset of the sample data, 31
//      sample headers of 8 bytes (fine tune, volume, length, loop start and
//      length), a zero byte, the song length less one, each position's pattern offset
//      (dwords from 794), the patterns (64 rows of 4 packed cells), the samples;
//   2  "MEXX_TP2", the title, the sample headers' size and the headers, a zero
//      byte, the song length, the song's pattern numbers (times 8), the offsets of
//      each pattern's four tracks (words), the size of the track data, the tracks
//      (64 packed cells each), the samples from an even offset;
//   3  "CPLX_TP3": as 2, with the note and command of a cell laid out anew.
// A packed cell starting 0xC0 or more stands for empty rows: one in version 1,
// 0x100 less it in the others; one starting 0x80 holds a command and its
// parameter; any other is the note, the sample and, unless the command is 0
// (none) in versions 2 and 3, its parameter. Versions 2 and 3 number the
// arpeggio 8 and keep the volume slides' parameters signed.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

enum Version { V1, V2, V3 };

constexpr uint32_t V1SamplesOffset = 32;
constexpr uint32_t V1PatternsOffset = 794;
constexpr uint32_t SamplesOffset = 30;

OutSample readSample(const Source& source, uint64_t at) {
    return OutSample{static_cast<uint16_t>(peekBe16(source, at + 2)), sourcePeek(source, at),
                     sourcePeek(source, at + 1), static_cast<uint16_t>(peekBe16(source, at + 4)),
                     static_cast<uint16_t>(peekBe16(source, at + 6))};
}

struct Layout {
    int32_t samples;
    uint64_t samplesAt;  // headers
    int32_t length;
    int32_t patterns;
    uint64_t listAt;    // the song's pattern numbers (2, 3) or offsets (1)
    uint64_t tableAt;   // the track offsets (2, 3)
    uint64_t tracksAt;  // track or pattern data
    uint64_t dataAt;    // sample data
    uint64_t sampleBytes;
};

bool samplesFit(const Source& source, Layout* layout) {
    layout->sampleBytes = 0;
    for (int32_t i = 0; i < layout->samples; i++) {
        const OutSample s = readSample(source, layout->samplesAt + 8u * static_cast<uint32_t>(i));
        if (!plausibleSample(s, 0)) return false;
        layout->sampleBytes += 2ull * s.length;
    }
    return layout->sampleBytes != 0;
}

bool layoutOf(const Source& source, Version version, Layout* layout) {
    if (version == V1) {
        if (!sourceMatches(source, 0, "MEXX") || sourceMatches(source, 4, "_TP")) return false;
        layout->samples = MkSamples;
        layout->samplesAt = V1SamplesOffset;
        layout->length = sourcePeek(source, 281) + 1;
        layout->listAt = 282;
        layout->tracksAt = V1PatternsOffset;
        layout->dataAt = peekBe32(source, 28);
        if (sourcePeek(source, 280) != 0 || layout->length > 128 || !samplesFit(source, layout)) return false;
        if (!source.failed && peekBe32(source, 4) != source.size) return false;
        for (int32_t i = 0; i < layout->length; i++)
            if (V1PatternsOffset + peekBe32(source, layout->listAt + 4u * static_cast<uint32_t>(i)) >= layout->dataAt)
                return false;
        return layout->dataAt >= V1PatternsOffset && fitsFile(source, layout->dataAt, layout->sampleBytes);
    }
    if (!sourceMatches(source, 0, version == V2 ? "MEXX_TP2" : "CPLX_TP3")) return false;
    const uint32_t headers = peekBe16(source, 28);
    if (headers == 0 || headers % 8 != 0 || headers > 8 * MkSamples) return false;
    layout->samples = static_cast<int32_t>(headers / 8);
    layout->samplesAt = SamplesOffset;
    const uint64_t after = SamplesOffset + headers;
    layout->length = sourcePeek(source, after + 1);
    layout->listAt = after + 2;
    if (sourcePeek(source, after) != 0 || layout->length == 0 || layout->length > 128 || !samplesFit(source, layout))
        return false;
    uint32_t highest = 0;
    for (int32_t i = 0; i < layout->length; i++) {
        const uint32_t entry = peekBe16(source, layout->listAt + 2u * static_cast<uint32_t>(i));
        if (entry % 8 != 0) return false;
        if (entry / 8 > highest) highest = entry / 8;
    }
    layout->patterns = static_cast<int32_t>(highest) + 1;
    if (layout->patterns > MkMaxPatterns) return false;
    layout->tableAt = layout->listAt + 2u * static_cast<uint32_t>(layout->length);
    const uint64_t sizeAt = layout->tableAt + 8u * static_cast<uint32_t>(layout->patterns);
    const uint32_t trackBytes = peekBe16(source, sizeAt);
    layout->tracksAt = sizeAt + 2;
    for (uint32_t i = 0; i < 4u * static_cast<uint32_t>(layout->patterns); i++)
        if (peekBe16(source, layout->tableAt + 2 * i) >= trackBytes) return false;
    layout->dataAt = layout->tracksAt + trackBytes + ((layout->tracksAt + trackBytes) & 1);
    return fitsFile(source, layout->dataAt, layout->sampleBytes);
}

// One packed cell at `at` into `cell` (the module's 4 bytes, zero for an empty
// row); returns its size, with the count of rows it stands for in *rows (0: broken).
uint32_t readCell(const Source& source, uint64_t at, Version version, uint8_t* cell, int32_t* rows) {
    memset(cell, 0, 4);
    *rows = 1;
    const uint8_t first = sourcePeek(source, at), second = sourcePeek(source, at + 1);
    if (first >= 0xC0) {
        if (version != V1) *rows = 0x100 - first;
        return 1;
    }
    uint32_t command = 0, parameter = 0, sample = 0, note = 0, size = 3;
    if (first & 0x80) {
        command = version == V3 ? (first >> 1) & 0x0F : (first >> 2) & 0x0F;
        parameter = second;
        size = 2;
    } else {
        note = version == V3 ? first & 0x3F : (first & 0x7E) / 2;
        sample = (version == V3 ? (first >> 2) & 0x10 : (first & 1) << 4) | (second >> 4);
        command = second & 0x0F;
        if (version != V1 && command == 0)
            size = 2;
        else
            parameter = sourcePeek(source, at + 2);
    }
    if (note > 36) *rows = 0;
    if (version != V1) {
        if (command == 8)
            command = 0;
        else if (command == 0x5 || command == 0x6 || command == 0xA)
            parameter = slidePositiveUp(static_cast<uint8_t>(parameter));
    }
    const uint32_t period = note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0;
    cell[0] = static_cast<uint8_t>((sample & 0x10) | (period >> 8));
    cell[1] = static_cast<uint8_t>(period);
    cell[2] = static_cast<uint8_t>((sample & 0x0F) << 4 | command);
    cell[3] = static_cast<uint8_t>(parameter);
    return size;
}

// Version 1: a pattern's rows; versions 2 and 3: one track. False when broken or
// past `end`.
bool walkCells(const Source& source, uint64_t at, uint64_t end, Version version, uint8_t* pattern, int32_t channel) {
    const int32_t cells = version == V1 ? MkRows * MkChannels : MkRows;
    int32_t i = 0;
    while (i < cells) {
        if (at >= end) return false;
        uint8_t cell[4];
        int32_t rows = 0;
        at += readCell(source, at, version, cell, &rows);
        if (rows == 0 || i + rows > cells) return false;
        if (pattern != nullptr) {
            const int32_t row = version == V1 ? i / MkChannels : i, c = version == V1 ? i % MkChannels : channel;
            memcpy(mkCellBytes(pattern, row, c), cell, 4);
        }
        i += rows;
    }
    return true;
}

bool detectVersion(const Source& source, Version version) {
    Layout layout;
    if (!layoutOf(source, version, &layout)) return false;
    if (source.failed) return true;
    if (version == V1) {
        for (int32_t i = 0; i < layout.length; i++) {
            const uint64_t at = V1PatternsOffset + peekBe32(source, layout.listAt + 4u * static_cast<uint32_t>(i));
            if (!walkCells(source, at, layout.dataAt, version, nullptr, 0)) return false;
        }
        return true;
    }
    for (uint32_t i = 0; i < 4u * static_cast<uint32_t>(layout.patterns); i++)
        if (!walkCells(source, layout.tracksAt + peekBe16(source, layout.tableAt + 2 * i), layout.dataAt, version,
                       nullptr, 0))
            return false;
    return true;
}

bool unpackVersion(const Source& source, ModOut& out, Version version) {
    Layout layout;
    if (!layoutOf(source, version, &layout)) return false;
    modOutTitle(out, source, 8, 20);
    for (int32_t i = 0; i < layout.samples; i++)
        modOutSample(out, i, readSample(source, layout.samplesAt + 8u * static_cast<uint32_t>(i)));
    uint8_t orders[128];
    if (version == V1) {
        // One pattern per distinct offset, in the order the song first plays it.
        uint32_t offsets[128];
        int32_t patterns = 0;
        for (int32_t i = 0; i < layout.length; i++) {
            const uint32_t offset = peekBe32(source, layout.listAt + 4u * static_cast<uint32_t>(i));
            int32_t found = 0;
            while (found < patterns && offsets[found] != offset) found++;
            if (found == patterns) offsets[patterns++] = offset;
            orders[i] = static_cast<uint8_t>(found);
        }
        modOutSong(out, orders, layout.length, layout.length, 0x7F);
        for (int32_t p = 0; p < patterns; p++) {
            uint8_t* pattern = modOutPattern(out);
            if (pattern == nullptr ||
                !walkCells(source, V1PatternsOffset + offsets[p], layout.dataAt, version, pattern, 0))
                return false;
        }
    } else {
        for (int32_t i = 0; i < layout.length; i++)
            orders[i] = static_cast<uint8_t>(peekBe16(source, layout.listAt + 2u * static_cast<uint32_t>(i)) / 8);
        modOutSong(out, orders, layout.length, layout.length, 0x7F);
        for (int32_t p = 0; p < layout.patterns; p++) {
            uint8_t* pattern = modOutPattern(out);
            if (pattern == nullptr) return false;
            for (int32_t c = 0; c < MkChannels; c++) {
                const uint64_t entry = layout.tableAt + 8u * static_cast<uint32_t>(p) + 2u * static_cast<uint32_t>(c);
                if (!walkCells(source, layout.tracksAt + peekBe16(source, entry), layout.dataAt, version, pattern, c))
                    return false;
            }
        }
    }
    modOutAllSampleData(out, source, layout.dataAt);
    return !out.failed;
}

bool detect1(const Source& source) { return detectVersion(source, V1); }
bool detect2(const Source& source) { return detectVersion(source, V2); }
bool detect3(const Source& source) { return detectVersion(source, V3); }
bool unpack1(const Source& source, ModOut& out) { return unpackVersion(source, out, V1); }
bool unpack2(const Source& source, ModOut& out) { return unpackVersion(source, out, V2); }
bool unpack3(const Source& source, ModOut& out) { return unpackVersion(source, out, V3); }

}  // namespace

extern const ModulePacker TrackerPacker1 = {"Tracker Packer 1", detect1, unpack1, false};
extern const ModulePacker TrackerPacker2 = {"Tracker Packer 2", detect2, unpack2, false};
extern const ModulePacker TrackerPacker3 = {"Tracker Packer 3", detect3, unpack3, false};

}  // namespace engine
