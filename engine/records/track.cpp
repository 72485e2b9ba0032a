// Track builder and row reader.
#include "engine/records/track.h"

#include <cstdlib>
#include <cstring>

namespace engine {

namespace {

// Starting size of the scratch buffer; ensure doubles from it, so a track needing 2561 bytes gets
// 5120.
constexpr uint32_t ScratchInitialSize = 2560;

// Grows scratch by doubling until pos + bytes fit. If realloc fails, the old buffer stays and
// failed is set, so TrackFinish returns null for this track.
bool ensure(TrackBuilder& tb, uint32_t bytes) {
    if (tb.pos + bytes <= tb.capacity) return true;
    uint32_t size = tb.capacity ? tb.capacity : ScratchInitialSize;
    while (size < tb.pos + bytes) size *= 2;
    uint8_t* grown = static_cast<uint8_t*>(realloc(tb.scratch, size));
    if (grown == nullptr) {
        tb.failed = true;
        return false;
    }
    tb.scratch = grown;
    tb.capacity = size;
    return true;
}

}  // namespace

bool trackBuilderOpen(TrackBuilder& tb) {
    // An existing buffer is kept, so every TrackBegin after the first reuses the same scratch.
    if (tb.scratch != nullptr) return true;
    tb.scratch = static_cast<uint8_t*>(malloc(ScratchInitialSize));
    tb.capacity = tb.scratch ? ScratchInitialSize : 0;
    return tb.scratch != nullptr;
}

void trackBuilderFree(TrackBuilder& tb) {
    free(tb.scratch);
    tb = TrackBuilder{};
}

bool TrackBegin(TrackBuilder& tb) {
    if (!trackBuilderOpen(tb)) return false;
    tb.current = 0;
    // Byte 0 is left free for the first record's header, which TrackEndRow fills in.
    tb.pos = 1;  // header slot of the first record
    tb.pairs = 0;
    tb.hasPrevious = false;
    tb.failed = false;
    return true;
}

void TrackPut(TrackBuilder& tb, uint8_t type, uint8_t value) {
    // The pair count must fit the header's low nibble, so pairs past 15 are dropped.
    if (tb.scratch == nullptr || tb.pairs >= 15 || !ensure(tb, 2)) return;
    tb.scratch[tb.pos++] = type;
    tb.scratch[tb.pos++] = value;
    tb.pairs++;
}

void TrackEndRow(TrackBuilder& tb) {
    if (tb.scratch == nullptr) return;
    // An empty row adds 0x10 to the previous header, so that record covers one more row (0x12
    // becomes 0x22). pos goes back to current + 1, keeping current's slot free for the next
    // header.
    if (tb.pairs == 0 && tb.hasPrevious && (tb.scratch[tb.previous] >> 4) < 15) {
        tb.scratch[tb.previous] = static_cast<uint8_t>(tb.scratch[tb.previous] + 0x10);
        tb.pos = tb.current + 1;
        return;
    }
    if (!ensure(tb, 1)) return;
    tb.scratch[tb.current] = static_cast<uint8_t>(0x10 | tb.pairs);
    tb.previous = tb.current;
    tb.hasPrevious = true;
    // The byte after the closed row's pairs becomes the next record's header slot.
    tb.current = tb.pos++;
    tb.pairs = 0;
}

uint8_t* TrackFinish(TrackBuilder& tb) {
    if (tb.scratch == nullptr || tb.failed) return nullptr;
    // The open record's header slot becomes the terminator; pairs of a row that
    // was never ended are dropped.
    uint32_t size = tb.current + 1;
    tb.scratch[tb.current] = 0;
    uint8_t* track = static_cast<uint8_t*>(malloc(size));
    if (track != nullptr) memcpy(track, tb.scratch, size);
    return track;
}

bool MakeEmptyTracks(TrackBuilder& tb, uint8_t** destination, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        if (!TrackBegin(tb)) return false;
        // The rows merge 15 per record, giving headers F0, F0, F0, F0 and 40, then the 0
        // terminator.
        for (int row = 0; row < 64; row++) TrackEndRow(tb);
        destination[i] = TrackFinish(tb);
        if (destination[i] == nullptr) return false;
    }
    return true;
}

const uint8_t* findTrackRow(const uint8_t* track, int32_t row, uint32_t* pairCount, TrackCursor* cursor) {
    *pairCount = 0;
    if (track == nullptr || row < 0) return nullptr;
    const uint8_t* p = track;
    int32_t first = 0;
    // The cursor is used only in the same track and at or after its first row; otherwise the walk
    // starts at the track's beginning.
    if (cursor != nullptr && cursor->track == track && cursor->record != nullptr && row >= cursor->firstRow) {
        p = cursor->record;
        first = cursor->firstRow;
    }
    // Each step skips one header byte and two bytes per pair.
    for (; *p != 0; p += 1 + 2 * (*p & 0x0F)) {
        const int32_t rows = *p >> 4;
        if (row < first + rows) break;
        first += rows;
    }
    if (cursor != nullptr) *cursor = TrackCursor{track, p, first};
    if (*p == 0 || row != first || (*p & 0x0F) == 0) return nullptr;
    *pairCount = *p & 0x0F;
    return p + 1;
}

}  // namespace engine
