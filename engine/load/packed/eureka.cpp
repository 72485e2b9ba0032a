// Eureka Packer modules: the module's header up to its orders, then at 1080 the
// file offset of the sample data, and from 1084 the file offset of each
// pattern's four tracks. A track is 64 rows packed by the top two bits of each
// cell's first byte:
//   00  the module's 4-byte cell;
//   01  a command and its parameter (2 bytes);
//   10  a sample and a period without command (3 bytes: the sample's low nibble,
//       then its high bit and the period as the module keeps them);
//   11  the low six bits plus one empty rows (1 byte).
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SampleHeadersOffset = 20;
constexpr uint32_t SampleHeaderBytes = 30;
constexpr uint32_t SongLengthOffset = 950;
constexpr uint32_t OrdersOffset = 952;
constexpr uint32_t SampleDataOffset = 1080;
constexpr uint32_t TracksOffset = 1084;

OutSample readSample(const Source& source, int32_t index) {
    return peekSample8(source, SampleHeadersOffset + SampleHeaderBytes * static_cast<uint32_t>(index) + 22);
}

// Walks a track from `at` up to `limit`; false when broken. Cells go to channel
// `channel` of `pattern` when given.
bool walkTrack(const Source& source, uint64_t at, uint64_t limit, uint8_t* pattern, int32_t channel) {
    int32_t row = 0;
    while (row < MkRows) {
        if (at >= limit) return false;
        const uint8_t first = sourcePeek(source, at);
        uint8_t cell[4] = {};
        switch (first >> 6) {
        case 0:
            peekCell(source, at, cell);
            at += 4;
            if (!plausibleMkCell(cell)) return false;
            break;
        case 1:
            cell[2] = first & 0x0F;
            cell[3] = sourcePeek(source, at + 1);
            at += 2;
            if (first & 0x30) return false;
            break;
        case 2:
            cell[0] = sourcePeek(source, at + 1);
            cell[1] = sourcePeek(source, at + 2);
            cell[2] = static_cast<uint8_t>(first << 4);
            at += 3;
            if ((first & 0x30) || !plausibleMkCell(cell)) return false;
            break;
        default:
            at += 1;
            row += (first & 0x3F) + 1;
            if (row > MkRows) return false;
            continue;
        }
        if (pattern != nullptr) {
            uint8_t* to = mkCellBytes(pattern, row, channel);
            for (int32_t i = 0; i < 4; i++) to[i] = cell[i];
        }
        row++;
    }
    return true;
}

bool detectEureka(const Source& source) {
    if (source.size < TracksOffset) return false;
    uint64_t sampleBytes = 0;
    for (int32_t i = 0; i < MkSamples; i++) {
        const OutSample s = readSample(source, i);
        if (!plausibleSample(s, 0)) return false;
        sampleBytes += 2ull * s.length;
    }
    const uint32_t length = sourcePeek(source, SongLengthOffset);
    if (sampleBytes == 0 || length == 0 || length > 128) return false;
    const int32_t patterns = patternsNamed(source, OrdersOffset, 128);
    if (patterns > 100) return false;
    const uint64_t samplesAt = peekBe32(source, SampleDataOffset);
    const uint64_t tracksEnd = TracksOffset + 8ull * static_cast<uint32_t>(patterns);
    if (samplesAt < tracksEnd || !fitsFile(source, samplesAt, sampleBytes)) return false;
    for (uint32_t t = 0; t < static_cast<uint32_t>(patterns) * MkChannels; t++) {
        const uint64_t at = peekBe16(source, TracksOffset + 2 * t);
        if (at < tracksEnd || at >= samplesAt) return false;
        if (!source.failed && !walkTrack(source, at, samplesAt, nullptr, 0)) return false;
    }
    return true;
}

bool unpackEureka(const Source& source, ModOut& out) {
    modOutTitle(out, source, 0, 20);
    for (int32_t i = 0; i < MkSamples; i++) {
        modOutSampleName(out, i, source, SampleHeadersOffset + SampleHeaderBytes * static_cast<uint32_t>(i), 22);
        modOutSample(out, i, readSample(source, i));
    }
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    modOutSong(out, orders, 128, sourcePeek(source, SongLengthOffset), sourcePeek(source, SongLengthOffset + 1));
    const int32_t patterns = patternsNamed(source, OrdersOffset, 128);
    const uint64_t samplesAt = peekBe32(source, SampleDataOffset);
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t c = 0; c < MkChannels; c++) {
            const uint64_t at = peekBe16(source, TracksOffset + 2u * static_cast<uint32_t>(p * MkChannels + c));
            if (!walkTrack(source, at, samplesAt, pattern, c)) return false;
        }
    }
    modOutAllSampleData(out, source, samplesAt);
    return !out.failed;
}

}  // namespace

extern const ModulePacker EurekaPacker = {"Eureka Packer", detectEureka, unpackEureka, false};

}  // namespace engine
