// Pattern cell translation: the cells each loader unpacks into the engine's tracks
// of CellType pairs (convert.cpp).
#pragma once
#include <cstdint>

#include "engine/records/song.h"
#include "engine/records/track.h"

namespace engine {

// Tracker-style cells (MOD, MTM, XM): 5 bytes each (note, instrument, volume column,
// command, parameter), channel-major, zero = empty. Returns false when a track
// could not be allocated. The tracks are written through the load's builder.
bool ConvertTrackerPattern(TrackBuilder& tb, const Song& song, uint8_t** destination, const uint8_t* cells,
                           int32_t rows);
uint8_t* ConvertTrackerColumn(TrackBuilder& tb, const uint8_t* cells, int32_t rows);
// Letter-style cells (S3M, IT): 5 bytes each, channel-major, 0xFF = empty. Note byte:
// 0..119, 0xFE cut, 0xFD off, 0xFC fade.
bool ConvertLetterPattern(TrackBuilder& tb, uint8_t** destination, const uint8_t* cells, int32_t rows,
                          int32_t channels);

}  // namespace engine
