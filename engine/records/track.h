// Encoded per-channel tracks: the builder the loaders write them with, and the
// reader the sequencer finds a row with.
//
// A track is a run of row records ended by a 0 byte. A record is a header byte
// (high nibble: rows it covers, 1..15; low nibble: (type, value) pairs that follow,
// 0..15) and its pairs. The pairs belong to the FIRST row the record covers; the
// other rows it covers are empty. The builder only ever adds empty rows to an
// earlier record, so a row with commands always starts a record of its own.
#pragma once
#include <cstdint>

namespace engine {

// A place in a track: the record that holds row firstRow. The sequencer keeps one
// per channel, so that the next row is found without walking from the start.
struct TrackCursor {
    const uint8_t* track;
    const uint8_t* record;
    int32_t firstRow;  // first row the record covers
};

// Finds row `row` of `track`. Returns the address of the row's first (type, value)
// pair and stores the number of pairs in *pairCount, or returns null and stores 0
// when the row is empty (no track, a negative row, a record without pairs, a row
// that a record covers after its first one, or a row past the end of the track).
// With a cursor in the same track at or before the row, the walk starts at the
// cursor; the cursor is left at the record that holds the row.
const uint8_t* findTrackRow(const uint8_t* track, int32_t row, uint32_t* pairCount, TrackCursor* cursor = nullptr);

// ---- Track builder (one track at a time) -----------------------------------------
// A load owns one builder and writes every track of its song through it. The
// scratch buffer starts at 2560 bytes and grows when a track needs more, so no
// track is ever cut. A row takes at most 15 pairs; further pairs of that row are
// dropped (a row never has more in practice: note, instrument, volume column and
// at most two effect pairs).
struct TrackBuilder {
    uint8_t* scratch;
    uint32_t capacity;
    uint32_t pos;       // next byte to write
    uint32_t current;   // header slot of the current record
    uint32_t previous;  // header of the previous record
    uint32_t pairs;     // pairs in the current row
    bool hasPrevious;
    bool failed;  // a grow failed: the track is lost
};

// Allocates the builder's scratch buffer (false: out of memory). TrackBegin also
// allocates it when needed.
bool trackBuilderOpen(TrackBuilder& tb);
// Releases the builder's scratch buffer (the builder may be used again).
void trackBuilderFree(TrackBuilder& tb);

// Starts an empty track. False when the scratch buffer cannot be allocated.
bool TrackBegin(TrackBuilder& tb);
// Appends the pair (type, value) to the current row.
void TrackPut(TrackBuilder& tb, uint8_t type, uint8_t value);
// Closes the current row; an empty row joins the previous record when that record
// covers fewer than 15 rows.
void TrackEndRow(TrackBuilder& tb);
// Writes the terminator and returns a heap copy (malloc) of the track, or null
// when out of memory.
uint8_t* TrackFinish(TrackBuilder& tb);
// Stores `count` new tracks of 64 empty rows at destination. False when out of
// memory (the entries made so far stay in destination).
bool MakeEmptyTracks(TrackBuilder& tb, uint8_t** destination, int32_t count);

}  // namespace engine
