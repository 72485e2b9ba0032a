// Module Protector modules: the module without its title and sample names. The
// 8-byte sample headers, song length, restart byte and 128 orders come first
// ("TRK1" before them in some files), then, after four zero bytes in most files,
// the patterns as the module holds them and the sample data. Whether the four
// bytes are there shows in the file's size.
#include <cstring>

#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SongLengthOffset = 248;
constexpr uint32_t OrdersOffset = 250;
constexpr uint32_t PatternsOffset = 378;

struct Layout {
    uint32_t base;      // 4 with "TRK1" in front
    uint32_t patterns;  // where the patterns start
};

// The layout the file has (patterns 0: not such a module).
Layout layoutOf(const Source& source) {
    const uint32_t base = sourceMatches(source, 0, "TRK1") ? 4 : 0;
    const Source body = sourceFrom(source, base);
    uint64_t sampleBytes = 0;
    if (body.size < PatternsOffset + 4 || !plausibleSamples8(body, 0, MkSamples, 0, &sampleBytes)) return Layout{0, 0};
    const uint32_t length = sourcePeek(body, SongLengthOffset);
    if (length == 0 || length > 128 || sourcePeek(body, SongLengthOffset + 1) > 0x7F) return Layout{0, 0};
    const int32_t patterns = patternsNamed(body, OrdersOffset, 128);
    if (patterns > 100) return Layout{0, 0};
    const uint64_t patternBytes = static_cast<uint64_t>(patterns) * MkPatternBytes;
    const bool gap = peekBe32(body, PatternsOffset) == 0;
    // With the gap the module ends four bytes later.
    uint32_t start = PatternsOffset;
    if (gap && (source.failed || fitsFile(body, PatternsOffset + 4 + patternBytes, sampleBytes))) start += 4;
    if (!source.failed && !fitsFile(body, start + patternBytes, sampleBytes)) return Layout{0, 0};
    const uint64_t end = start + patternBytes;
    for (uint64_t at = start; at < end && at + 4 <= body.size; at += 4) {
        uint8_t cell[4];
        peekCell(body, at, cell);
        if (!plausibleMkCell(cell)) return Layout{0, 0};
    }
    return Layout{base, start};
}

bool detectModuleProtector(const Source& source) { return layoutOf(source).patterns != 0; }

bool unpackModuleProtector(const Source& source, ModOut& out) {
    const Layout layout = layoutOf(source);
    if (layout.patterns == 0) return false;
    const Source body = sourceFrom(source, layout.base);
    for (int32_t i = 0; i < MkSamples; i++) modOutSample(out, i, peekSample8(body, 8u * static_cast<uint32_t>(i)));
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(body, OrdersOffset + i);
    modOutSong(out, orders, 128, sourcePeek(body, SongLengthOffset), sourcePeek(body, SongLengthOffset + 1));
    const int32_t patterns = patternsNamed(body, OrdersOffset, 128);
    const uint32_t bytes = static_cast<uint32_t>(patterns) * MkPatternBytes;
    uint8_t* to = modOutGrow(out, bytes);
    if (to == nullptr) return false;
    const Source stored = sourceChunk(body, layout.patterns, bytes);
    memcpy(to, stored.data, stored.size);
    modOutAllSampleData(out, body, layout.patterns + static_cast<uint64_t>(bytes));
    return !out.failed;
}

}  // namespace

extern const ModulePacker ModuleProtectorPacker = {"Module Protector", detectModuleProtector, unpackModuleProtector,
                                                   false};

}  // namespace engine
