// Soundtracker 2.6 ("MTN\0") and Ice Tracker ("IT10") modules: the 31-sample MOD
// header up to the song length, then tracks instead of patterns.
//
// A track is one channel's 64 rows of 4-byte MOD cells. Byte 951 holds how many
// tracks the file stores; from offset 952 on, each of the 128 song positions names
// the 4 tracks its channels play; the signature sits at 1464, the tracks follow
// it, and the sample data follows the tracks. Every song position becomes a
// pattern of its own.
#include <cstdlib>
#include <cstring>

#include "engine/load/amiga.h"
#include "engine/load/cells.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"

namespace engine {

namespace {

constexpr int32_t Channels = 4;

// The module header, 1468 bytes.
struct TrackModuleHeader {
    uint8_t title[20];
    ModSampleHeader samples[31];       // offset 20
    uint8_t orderCount;                // 950: 1..128
    uint8_t trackCount;                // 951: tracks stored
    uint8_t positions[128][Channels];  // 952: the track of each channel
    uint8_t signature[4];              // 1464: "MTN\0" or "IT10"
};

constexpr uint32_t SignatureOffset = 1464;
constexpr uint32_t HeaderBytes = 1468;
constexpr uint32_t TrackBytes = ModRows * ModCellBytes;

bool knownSignature(const uint8_t* s) { return memcmp(s, "MTN\0", 4) == 0 || memcmp(s, "IT10", 4) == 0; }

void readHeader(Source& source, TrackModuleHeader& h) {
    SourceRead(source, h.title, sizeof h.title);
    for (ModSampleHeader& s : h.samples) readModSampleHeader(source, s);
    h.orderCount = SourceReadByte(source);
    h.trackCount = SourceReadByte(source);
    SourceRead(source, h.positions, sizeof h.positions);
    SourceRead(source, h.signature, sizeof h.signature);
}

bool detectTrackModule(const Source& source) {
    if (source.size < HeaderBytes) return false;
    uint8_t signature[4];
    for (uint32_t i = 0; i < 4; i++) signature[i] = sourcePeek(source, SignatureOffset + i);
    return knownSignature(signature);
}

// One pattern per song position, its channels read from their tracks; a track the
// file does not store plays nothing.
bool readPositions(const Source& tracks, Song& song, TrackBuilder& builder, const TrackModuleHeader& h) {
    const uint32_t cellBytes = 5u * ModRows * Channels;
    uint8_t* cells = static_cast<uint8_t*>(malloc(cellBytes));
    if (cells == nullptr) return false;
    bool ok = true;
    for (int32_t p = 0; p < song.patternCount && ok; p++) {
        memset(cells, 0, cellBytes);
        for (int32_t c = 0; c < Channels; c++) {
            const uint8_t track = h.positions[p][c];
            if (track >= h.trackCount) continue;
            Source rows = sourceChunk(tracks, static_cast<uint64_t>(track) * TrackBytes, TrackBytes);
            for (int32_t row = 0; row < ModRows; row++) {
                uint8_t bytes[ModCellBytes];
                SourceRead(rows, bytes, sizeof bytes);
                unpackModCell(bytes, cells + 5 * (c * ModRows + row));
            }
        }
        ok = ConvertTrackerPattern(builder, song, song.tracks + p * Channels, cells, ModRows);
    }
    free(cells);
    return ok;
}

bool loadTrackModule(Song& song, Source& source, TrackBuilder& builder) {
    TrackModuleHeader h;
    readHeader(source, h);
    if (!knownSignature(h.signature) || h.orderCount == 0 || h.orderCount > 128) return false;
    song.name = MakeName(h.title, sizeof h.title);
    startModSong(song, Channels);
    song.instrumentCount = song.sampleCount = 31;
    song.orderCount = h.orderCount;
    song.patternCount = h.orderCount;
    for (int32_t i = 0; i < h.orderCount; i++) song.orders[i] = static_cast<uint8_t>(i);
    if (!AllocatePatternTables(song) || !AllocateInstruments(song)) return false;
    const uint64_t trackBytes = static_cast<uint64_t>(h.trackCount) * TrackBytes;
    if (!readPositions(sourceChunk(source, HeaderBytes, trackBytes), song, builder, h)) return false;
    placeModSamples(source, song, h.samples, HeaderBytes + trackBytes, true);
    return true;
}

}  // namespace

const FormatLoader TrackModuleFormat = {"Soundtracker 2.6 / Ice Tracker", detectTrackModule, loadTrackModule};

}  // namespace engine
