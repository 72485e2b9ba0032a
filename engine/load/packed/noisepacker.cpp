// NoisePacker 1, 2 and 3 modules. The header: the count of samples times 16 plus
// 12, the song length times two, the size of the track table, the size of the
// track data; one 16-byte header per sample; the song length again and a word;
// the song's pattern numbers (times eight); for each pattern the offsets of its
// four tracks in the track data, the last channel's first; the tracks; the sample
// data. A cell is the note number times two (2 = C-1, the low bit the sample's
// high bit), the sample's low nibble and the command, and the parameter.
//   1  sample headers: data and loop addresses, length, fine tune, volume, loop
//      length and loop start (in bytes); 64 cells of 3 bytes a track;
//   2  as 1, the loop start in words and the addresses zero;
//   3  sample headers: fine tune, volume, length, loop length, loop start; a
//      track is packed: a byte with its top bit set stands for 0x100 less it
//      empty rows.
// Commands are renumbered: 8 is the arpeggio, 7 the volume slide; the volume
// slides (5, 6, 7) keep a signed parameter, and the position jump counts from
// 0xFC in steps of two.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

enum Version { V1, V2, V3 };

constexpr uint32_t SamplesOffset = 8;
constexpr uint32_t SampleHeaderBytes = 16;
constexpr uint32_t PlainTrackBytes = 192;

struct Layout {
    int32_t samples;
    int32_t length;
    int32_t patterns;
    uint64_t listAt;    // the pattern numbers
    uint64_t tableAt;   // the track offsets
    uint64_t tracksAt;  // the track data
    uint32_t trackBytes;
    uint64_t sampleBytes;
};

OutSample readSample(const Source& source, int32_t index, Version version) {
    const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(index);
    if (version == V3)
        return OutSample{static_cast<uint16_t>(peekBe16(source, at + 6)), sourcePeek(source, at),
                         sourcePeek(source, at + 1), static_cast<uint16_t>(peekBe16(source, at + 14)),
                         static_cast<uint16_t>(peekBe16(source, at + 12))};
    uint32_t loopStart = peekBe16(source, at + 14);
    if (version == V1) loopStart /= 2;
    return OutSample{static_cast<uint16_t>(peekBe16(source, at + 4)), sourcePeek(source, at + 6),
                     sourcePeek(source, at + 7), static_cast<uint16_t>(loopStart),
                     static_cast<uint16_t>(peekBe16(source, at + 12))};
}

// Version 1 keeps the sample's memory address and its loop's, which lie the loop
// start's bytes apart; versions 2 and 3 keep zeros there.
bool addressesFit(const Source& source, int32_t samples, Version version) {
    for (int32_t i = 0; i < samples; i++) {
        const uint64_t at = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(i);
        if (version == V3) {
            if (peekBe32(source, at + 2) != 0 || peekBe32(source, at + 8) != 0) return false;
            continue;
        }
        const uint32_t data = peekBe32(source, at), loop = peekBe32(source, at + 8);
        if (version == V2 ? (data != 0 || loop != 0) : loop - data != peekBe16(source, at + 14)) return false;
    }
    return true;
}

bool layoutOf(const Source& source, Version version, Layout* layout) {
    const uint32_t first = peekBe16(source, 0);
    if ((first & 0x0F) != 0x0C) return false;
    layout->samples = static_cast<int32_t>(first >> 4);
    const uint32_t list = peekBe16(source, 2), table = peekBe16(source, 4);
    layout->trackBytes = peekBe16(source, 6);
    if (layout->samples == 0 || layout->samples > MkSamples || list == 0 || list % 2 != 0 || list > 256 || table == 0 ||
        table % 8 != 0 || table > 8 * 64 || layout->trackBytes == 0)
        return false;
    if (version != V3 && layout->trackBytes % PlainTrackBytes != 0) return false;
    layout->length = static_cast<int32_t>(list / 2);
    layout->patterns = static_cast<int32_t>(table / 8);
    const uint64_t after = SamplesOffset + SampleHeaderBytes * static_cast<uint32_t>(layout->samples);
    if (peekBe16(source, after) != list) return false;
    layout->listAt = after + 4;
    layout->tableAt = layout->listAt + list;
    layout->tracksAt = layout->tableAt + table;
    if (!addressesFit(source, layout->samples, version)) return false;
    layout->sampleBytes = 0;
    for (int32_t i = 0; i < layout->samples; i++) {
        const OutSample s = readSample(source, i, version);
        if (!plausibleSample(s, 0)) return false;
        layout->sampleBytes += 2ull * s.length;
    }
    if (layout->sampleBytes == 0) return false;
    for (int32_t i = 0; i < layout->length; i++) {
        const uint32_t entry = peekBe16(source, layout->listAt + 2u * static_cast<uint32_t>(i));
        if (entry % 8 != 0 || entry >= table) return false;
    }
    for (uint32_t i = 0; i < table / 2; i++) {
        const uint32_t offset = peekBe16(source, layout->tableAt + 2 * i);
        if (offset >= layout->trackBytes || (version != V3 && offset % PlainTrackBytes != 0)) return false;
    }
    // Version 3 pads the track data to an even size.
    const uint64_t end = layout->tracksAt + layout->trackBytes + (version == V3 ? (layout->trackBytes & 1) : 0);
    return fitsFile(source, end, layout->sampleBytes);
}

// The module's command and parameter for a stored pair.
void convertCommand(uint8_t* command, uint8_t* parameter) {
    switch (*command) {
    case 0x8: *command = 0; break;
    case 0x7:
        *command = 0xA;
        *parameter = slidePositiveUp(*parameter);
        break;
    case 0x5:
    case 0x6: *parameter = slidePositiveUp(*parameter); break;
    case 0xB: *parameter = static_cast<uint8_t>(((*parameter + 4) & 0xFF) / 2); break;
    case 0xE:
        if ((*parameter >> 4) == 0 && *parameter != 0) *parameter = 1;
        break;
    default: break;
    }
}

// Writes one track (or checks it when `pattern` is null); false when broken.
bool readTrack(const Source& source, uint64_t at, uint64_t end, Version version, uint8_t* pattern, int32_t channel) {
    int32_t row = 0;
    while (row < MkRows) {
        if (at >= end) return false;
        const uint8_t first = sourcePeek(source, at);
        if (version == V3 && (first & 0x80)) {
            row += 0x100 - first;
            at += 1;
            if (row > MkRows) return false;
            continue;
        }
        if (at + 3 > end) return false;
        const uint8_t second = sourcePeek(source, at + 1);
        uint8_t parameter = sourcePeek(source, at + 2);
        at += 3;
        const uint32_t stored = first & 0xFE;
        if (stored > 72) return false;
        if (pattern != nullptr) {
            uint8_t command = second & 0x0F;
            convertCommand(&command, &parameter);
            const uint32_t sample = ((first & 1u) << 4) | (second >> 4);
            mkCell(pattern, row, channel, sample, stored != 0 ? notePeriod(static_cast<int32_t>(stored / 2) - 1) : 0,
                   command, parameter);
        }
        row++;
    }
    return true;
}

bool detectVersion(const Source& source, Version version) {
    Layout layout;
    if (!layoutOf(source, version, &layout)) return false;
    if (source.failed) return true;
    const uint64_t end = layout.tracksAt + layout.trackBytes;
    for (uint32_t i = 0; i < static_cast<uint32_t>(layout.patterns) * MkChannels; i++) {
        const uint64_t at = layout.tracksAt + peekBe16(source, layout.tableAt + 2 * i);
        if (!readTrack(source, at, end, version, nullptr, 0)) return false;
    }
    return true;
}

bool unpackVersion(const Source& source, ModOut& out, Version version) {
    Layout layout;
    if (!layoutOf(source, version, &layout)) return false;
    for (int32_t i = 0; i < layout.samples; i++) modOutSample(out, i, readSample(source, i, version));
    uint8_t orders[128];
    for (int32_t i = 0; i < layout.length; i++)
        orders[i] = static_cast<uint8_t>(peekBe16(source, layout.listAt + 2u * static_cast<uint32_t>(i)) / 8);
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    const uint64_t end = layout.tracksAt + layout.trackBytes;
    for (int32_t p = 0; p < layout.patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t c = 0; c < MkChannels; c++) {
            // The last channel's track comes first.
            const uint64_t entry = layout.tableAt + 8u * static_cast<uint32_t>(p) + 2u * static_cast<uint32_t>(3 - c);
            if (!readTrack(source, layout.tracksAt + peekBe16(source, entry), end, version, pattern, c)) return false;
        }
    }
    modOutAllSampleData(out, source, end + (version == V3 ? (layout.trackBytes & 1) : 0));
    return !out.failed;
}

bool detect1(const Source& source) { return detectVersion(source, V1); }
bool detect2(const Source& source) { return detectVersion(source, V2); }
bool detect3(const Source& source) { return detectVersion(source, V3); }
bool unpack1(const Source& source, ModOut& out) { return unpackVersion(source, out, V1); }
bool unpack2(const Source& source, ModOut& out) { return unpackVersion(source, out, V2); }
bool unpack3(const Source& source, ModOut& out) { return unpackVersion(source, out, V3); }

}  // namespace

extern const ModulePacker NoisePacker1 = {"NoisePacker 1", detect1, unpack1, false};
extern const ModulePacker NoisePacker2 = {"NoisePacker 2", detect2, unpack2, false};
extern const ModulePacker NoisePacker3 = {"NoisePacker 3", detect3, unpack3, false};

}  // namespace engine
