// FC-M modules: the module's parts under chunk names of their own. "FC-M" and a
// version word, "NAME" and the title, "INST" and the 8-byte sample headers,
// "LONG" with the song length and restart byte, "PATT" and the song's orders,
// "SONG" and the patterns as the module holds them, "SAMP" and the sample data.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t TitleOffset = 10;
constexpr uint32_t SamplesOffset = 34;
constexpr uint32_t LengthOffset = 286;
constexpr uint32_t OrdersOffset = 292;

bool detectFcm(const Source& source) {
    if (!sourceMatches(source, 0, "FC-M") || !sourceMatches(source, 6, "NAME") || !sourceMatches(source, 30, "INST") ||
        !sourceMatches(source, 282, "LONG") || !sourceMatches(source, 288, "PATT"))
        return false;
    uint64_t sampleBytes = 0;
    const uint32_t length = sourcePeek(source, LengthOffset);
    if (!plausibleSamples8(source, SamplesOffset, MkSamples, 0, &sampleBytes) || length == 0 || length > 128)
        return false;
    if (!sourceMatches(source, OrdersOffset + length, "SONG")) return false;
    const uint64_t patternsAt = OrdersOffset + length + 4;
    const uint64_t end =
        patternsAt + static_cast<uint64_t>(patternsNamed(source, OrdersOffset, length)) * MkPatternBytes;
    if (!source.failed && !sourceMatches(source, end, "SAMP")) return false;
    return fitsFile(source, end + 4, sampleBytes);
}

bool unpackFcm(const Source& source, ModOut& out) {
    modOutTitle(out, source, TitleOffset, 20);
    for (int32_t i = 0; i < MkSamples; i++)
        modOutSample(out, i, peekSample8(source, SamplesOffset + 8u * static_cast<uint32_t>(i)));
    const uint32_t length = sourcePeek(source, LengthOffset);
    uint8_t orders[128];
    for (uint32_t i = 0; i < length; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    modOutSong(out, orders, static_cast<int32_t>(length), static_cast<int32_t>(length),
               sourcePeek(source, LengthOffset + 1));
    const uint32_t bytes = static_cast<uint32_t>(patternsNamed(source, OrdersOffset, length)) * MkPatternBytes;
    const uint64_t patternsAt = OrdersOffset + length + 4;
    uint8_t* to = modOutGrow(out, bytes);
    if (to == nullptr) return false;
    const Source stored = sourceChunk(source, patternsAt, bytes);
    memcpy(to, stored.data, stored.size);
    modOutAllSampleData(out, source, patternsAt + bytes + 4);
    return !out.failed;
}

}  // namespace

extern const ModulePacker FcmPacker = {"FC-M Packer", detectFcm, unpackFcm, false};

}  // namespace engine
