// Slamtilt modules: "STIM", the offset of the sample table, two dwords, the count
// of samples, the song length, the count of patterns stored, the song's 128
// pattern numbers, the offset (less 12) of each stored pattern (64 dwords), the
// patterns, and the sample table: each sample's offset from the table, where an
// 8-byte header (length, fine tune, volume, loop start and length) and the data
// lie. A pattern starts with the offsets of its four tracks from its start; a
// track is 64 rows of packed cells: a byte with its top bit set for its low
// seven bits plus one empty rows, or three bytes: the command's low two bits and
// the sample, the command's high two bits and the note number (1 = C-1), the
// parameter.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t LengthOffset = 18;
constexpr uint32_t OrdersOffset = 22;
constexpr uint32_t PatternTableOffset = 150;
constexpr uint32_t PatternsOffset = 406;

struct Layout {
    uint32_t samplesAt;
    int32_t samples;
    int32_t length;
    int32_t patterns;
};

bool walkTrack(const Source& source, uint64_t at, uint64_t end, uint8_t* pattern, int32_t channel) {
    int32_t row = 0;
    while (row < MkRows) {
        if (at >= end) return false;
        const uint8_t first = sourcePeek(source, at);
        if (first & 0x80) {
            row += (first & 0x7F) + 1;
            at++;
            if (row > MkRows) return false;
            continue;
        }
        const uint8_t second = sourcePeek(source, at + 1), parameter = sourcePeek(source, at + 2);
        at += 3;
        const uint32_t note = second & 0x3F, command = (second >> 6) << 2 | ((first >> 5) & 3);
        if (note > 36) return false;
        if (pattern != nullptr)
            mkCell(pattern, row, channel, first & 0x1F, note != 0 ? notePeriod(static_cast<int32_t>(note) - 1) : 0,
                   command, parameter);
        row++;
    }
    return true;
}

bool layoutOf(const Source& source, Layout* layout) {
    if (!sourceMatches(source, 0, "STIM")) return false;
    layout->samplesAt = peekBe32(source, 4);
    layout->samples = static_cast<int32_t>(peekBe16(source, 16));
    layout->length = static_cast<int32_t>(peekBe16(source, LengthOffset));
    layout->patterns = static_cast<int32_t>(peekBe16(source, 20));
    if (layout->samples == 0 || layout->samples > MkSamples || layout->length == 0 || layout->length > 128 ||
        layout->patterns == 0 || layout->patterns > 64 || layout->samplesAt < PatternsOffset)
        return false;
    for (int32_t i = 0; i < layout->length; i++)
        if (sourcePeek(source, OrdersOffset + i) >= layout->patterns) return false;
    for (int32_t p = 0; p < layout->patterns; p++) {
        const uint64_t at = peekBe32(source, PatternTableOffset + 4u * static_cast<uint32_t>(p)) + 12ull;
        if (at < PatternsOffset || at >= layout->samplesAt) return false;
    }
    if (source.failed) return true;
    uint64_t end = layout->samplesAt + 4u * static_cast<uint32_t>(layout->samples);
    for (int32_t i = 0; i < layout->samples; i++) {
        const uint64_t at = layout->samplesAt + peekBe32(source, layout->samplesAt + 4u * static_cast<uint32_t>(i));
        const OutSample s = peekSample8(source, at);
        if (at < end || !plausibleSample(s, 0)) return false;
        end = at + 8 + 2ull * s.length;
    }
    return source.size + 64 >= end && source.size <= end + 4096;
}

bool detectSlamtilt(const Source& source) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    if (source.failed) return true;
    for (int32_t p = 0; p < layout.patterns; p++) {
        const uint64_t at = peekBe32(source, PatternTableOffset + 4u * static_cast<uint32_t>(p)) + 12ull;
        for (uint32_t c = 0; c < MkChannels; c++)
            if (!walkTrack(source, at + peekBe16(source, at + 2 * c), layout.samplesAt, nullptr, 0)) return false;
    }
    return true;
}

bool unpackSlamtilt(const Source& source, ModOut& out) {
    Layout layout;
    if (!layoutOf(source, &layout)) return false;
    for (int32_t i = 0; i < layout.samples; i++)
        modOutSample(
            out, i,
            peekSample8(source, layout.samplesAt + peekBe32(source, layout.samplesAt + 4u * static_cast<uint32_t>(i))));
    uint8_t orders[128];
    for (int32_t i = 0; i < layout.length; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    int32_t patterns = 0;
    for (int32_t i = 0; i < layout.length; i++)
        if (orders[i] + 1 > patterns) patterns = orders[i] + 1;
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        const uint64_t at = peekBe32(source, PatternTableOffset + 4u * static_cast<uint32_t>(p)) + 12ull;
        for (int32_t c = 0; c < MkChannels; c++)
            if (!walkTrack(source, at + peekBe16(source, at + 2u * static_cast<uint32_t>(c)), layout.samplesAt, pattern,
                           c))
                return false;
    }
    for (int32_t i = 0; i < layout.samples; i++) {
        const uint64_t at = layout.samplesAt + peekBe32(source, layout.samplesAt + 4u * static_cast<uint32_t>(i));
        modOutSampleData(out, source, at + 8, 2u * peekBe16(source, at));
    }
    return !out.failed;
}

}  // namespace

extern const ModulePacker SlamtiltPacker = {"Slamtilt", detectSlamtilt, unpackSlamtilt, false};

}  // namespace engine
