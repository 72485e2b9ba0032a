// MTM loader: patterns that share tracks.
//
// After the header come the sample headers, the order list (128 entries), the
// tracks (64 rows of 3-byte cells each; track 0 is the empty track and is not
// stored), the track numbers of every pattern (32 per pattern), the song comment
// (the song's message) and then every sample's data, in sample order. Numbers are little-endian.
#include <cstdlib>
#include <cstring>

#include "engine/load/cells.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"

namespace engine {

namespace {

// The module header, 66 bytes.
struct MtmHeader {
    uint8_t id[3];  // "MTM"
    uint8_t version;
    uint8_t title[20];
    uint16_t storedTracks;  // tracks after the empty track 0
    uint8_t lastPattern;
    uint8_t lastOrder;
    uint16_t commentLength;  // bytes
    uint8_t sampleCount;
    uint8_t attributes;
    uint8_t rowsPerTrack;  // always 64 in practice
    uint8_t channelCount;
    uint8_t channelPan[32];  // 0..15
};

// One sample header, 37 bytes.
struct MtmSampleHeader {
    uint8_t name[22];
    uint32_t length;     // bytes
    uint32_t loopStart;  // bytes
    uint32_t loopEnd;    // bytes
    uint8_t finetune;    // low nibble: -8..7
    uint8_t volume;      // 0..64
    uint8_t attributes;  // bit 0: 16-bit data
};

// One track cell, 3 bytes: note (6 bits) and sample number (6 bits), command
// (4 bits), parameter.
struct MtmCell {
    uint8_t bytes[3];
};

// Each pattern stores 32 track numbers, so no MTM can use more channels.
constexpr int32_t MaxChannels = 32;
constexpr int32_t Rows = 64;

void readHeader(Source& source, MtmHeader& h) {
    SourceRead(source, h.id, sizeof h.id);
    h.version = SourceReadByte(source);
    SourceRead(source, h.title, sizeof h.title);
    h.storedTracks = sourceReadLe16(source);
    h.lastPattern = SourceReadByte(source);
    h.lastOrder = SourceReadByte(source);
    h.commentLength = sourceReadLe16(source);
    h.sampleCount = SourceReadByte(source);
    h.attributes = SourceReadByte(source);
    h.rowsPerTrack = SourceReadByte(source);
    h.channelCount = SourceReadByte(source);
    SourceRead(source, h.channelPan, sizeof h.channelPan);
}

void readSampleHeader(Source& source, MtmSampleHeader& h) {
    SourceRead(source, h.name, sizeof h.name);
    h.length = sourceReadLe32(source);
    h.loopStart = sourceReadLe32(source);
    h.loopEnd = sourceReadLe32(source);
    h.finetune = SourceReadByte(source);
    h.volume = SourceReadByte(source);
    h.attributes = SourceReadByte(source);
}

// The sample headers. Each sample's dataOffset counts from the start of the
// sample data, which is known only once the comment has been passed.
void readSamples(Source& source, Song& song) {
    uint64_t dataOffset = 0;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        MtmSampleHeader h;
        readSampleHeader(source, h);
        Sample& s = song.samples[i];
        copyName(s.name, h.name, sizeof h.name);
        s.volume = h.volume;
        s.length = clampFrames(h.length);
        s.loopStart = clampFrames(h.loopStart);
        s.loopEnd = clampFrames(h.loopEnd);
        s.pan = -1;
        s.finetune = (((h.finetune & 0x0F) ^ 8) + 8) * 16;
        s.dataOffset = clampOffset(dataOffset);
        dataOffset += h.length;
        if (s.length == 2) s.length = 0;
        if (s.loopStart == 0 && s.loopEnd <= 2) s.loopEnd = 0;
        s.sampleFlags = Unsigned;
        if (s.loopEnd > s.length) s.loopEnd = s.length;
        if (s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
        if (h.attributes & 1) {
            s.sampleFlags |= Bits16;
            s.length /= 2;
            s.loopStart /= 2;
            s.loopEnd /= 2;
        }
    }
}

// The stored tracks, after the empty track 0.
bool readTracks(Source& source, Song& song, TrackBuilder& builder) {
    uint8_t cells[Rows * 5];
    memset(cells, 0, sizeof cells);
    song.tracks[0] = ConvertTrackerColumn(builder, cells, Rows);
    if (song.tracks[0] == nullptr) return false;
    for (int32_t t = 1; t < song.trackCount; t++) {
        for (int32_t row = 0; row < Rows; row++) {
            MtmCell m;
            SourceRead(source, m.bytes, sizeof m.bytes);
            uint8_t* cell = cells + 5 * row;
            uint8_t note = m.bytes[0] >> 2;
            cell[0] = note ? static_cast<uint8_t>(note + 24) : 0;
            cell[1] = static_cast<uint8_t>(((m.bytes[0] & 3) << 4) | (m.bytes[1] >> 4));
            cell[2] = 0;
            cell[3] = m.bytes[1] & 0x0F;
            cell[4] = m.bytes[2];
        }
        song.tracks[t] = ConvertTrackerColumn(builder, cells, Rows);
        if (song.tracks[t] == nullptr) return false;
    }
    return true;
}

// The comment is the song's message. MultiTracker keeps it as lines of 40 bytes,
// each ending at its first NUL; a line's trailing blanks and the empty lines at the
// end are dropped, and any other control byte reads as a blank.
constexpr uint32_t CommentLineBytes = 40;

void readComment(const Source& source, Song& song, uint16_t length) {
    Source stored = sourceChunk(source, source.pos, length);
    // Every line of text is at most as long as its stored line, plus its '\n'.
    const uint32_t lines = (length + CommentLineBytes - 1) / CommentLineBytes;
    char* message = static_cast<char*>(calloc(static_cast<size_t>(length) + lines + 1, 1));
    if (message == nullptr) return;
    uint32_t end = 0;   // bytes written
    uint32_t kept = 0;  // up to the last line that holds text
    for (uint32_t line = 0; line < lines; line++) {
        uint8_t bytes[CommentLineBytes];
        const uint32_t n = SourceRead(stored, bytes, CommentLineBytes);
        uint32_t text = 0;
        while (text < n && bytes[text] != 0) text++;
        while (text > 0 && bytes[text - 1] <= ' ') text--;
        for (uint32_t i = 0; i < text; i++) message[end++] = bytes[i] < 0x20 ? ' ' : static_cast<char>(bytes[i]);
        message[end++] = '\n';
        if (text > 0) kept = end;
    }
    message[kept] = 0;
    if (kept == 0) {
        free(message);
        return;
    }
    song.message = message;
}

bool detectMtm(const Source& source) { return sourceMatches(source, 0, "MTM"); }

bool loadMtm(Song& song, Source& source, TrackBuilder& builder) {
    MtmHeader h;
    readHeader(source, h);
    song.name = MakeName(h.title, sizeof h.title);
    song.trackCount = static_cast<int32_t>(h.storedTracks) + 1;
    song.patternCount = h.lastPattern + 1;
    song.orderCount = h.lastOrder + 1;
    song.channelCount = h.channelCount;
    song.initialSpeed = 6;
    song.initialTempo = 125;
    for (int c = 0; c < 32; c++) {
        int pan = h.channelPan[c] * 0x11;
        song.channelPan[c] = static_cast<uint8_t>(pan > 255 ? 255 : pan);
    }
    song.instrumentCount = song.sampleCount = h.sampleCount;
    song.globalVolume = 64;
    song.flags = NonXmMode;
    if (song.channelCount == 0 || song.channelCount > MaxChannels || song.orderCount > 128) return false;
    if (!AllocateInstruments(song)) return false;
    readSamples(source, song);

    uint8_t orders[128];
    SourceRead(source, orders, sizeof orders);
    memcpy(song.orders, orders, sizeof orders);
    if (!AllocatePatternTables(song)) return false;
    if (!readTracks(source, song, builder)) return false;

    for (int32_t p = 0; p < song.patternCount; p++) {
        for (int32_t c = 0; c < song.channelCount; c++)
            song.trackIndex[p * song.channelCount + c] = sourceReadLe16(source);
        SourceSkip(source, 64 - 2 * static_cast<uint32_t>(song.channelCount));
    }
    readComment(source, song, h.commentLength);
    SourceSkip(source, h.commentLength);
    placeSampleDataAfter(song, source.pos);
    return true;
}

}  // namespace

const FormatLoader MtmFormat = {"MTM", detectMtm, loadMtm};

}  // namespace engine
