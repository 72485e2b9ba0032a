// MOD loader: the Amiga module family of 15 or 31 samples, named by the signature
// at offset 1080 ("M.K.", "8CHN", "FLT4", ...).
//
// After the header come the patterns (64 rows of 4-byte cells per channel, in
// pattern order) and then every sample's data, in sample order. Numbers are
// big-endian; lengths count 2-byte words.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/load/formats.h"
#include "engine/load/cells.h"
#include "engine/load/model.h"

namespace engine {

namespace {

// One sample header, 30 bytes.
struct ModSampleHeader {
    uint8_t name[22];
    uint16_t length;      // in words; one word or none: no sample
    uint8_t finetune;     // low nibble: -8..7
    uint8_t volume;       // 0..64
    uint16_t loopStart;   // in words
    uint16_t loopLength;  // in words; one word or none: no loop
};

// The module header, 1084 bytes; the 15-sample layout ("N.T.") keeps the same offsets.
struct ModHeader {
    uint8_t title[20];
    ModSampleHeader samples[31];  // offset 20
    uint8_t orderCount;           // 950: 1..128
    uint8_t restartOrder;         // 951: 127 and up means none
    uint8_t orders[128];          // 952
    uint8_t signature[4];         // 1080
};

// One pattern cell, 4 bytes: sample number high nibble and period high nibble,
// period low byte, sample number low nibble and command, parameter.
struct ModCell {
    uint8_t bytes[4];
};

constexpr uint32_t HeaderSize = 1084;
constexpr uint32_t SignatureOffset = 1080;
constexpr int32_t Rows = 64;

// A big-endian word of the header (the only big-endian numbers the engine reads).
uint16_t readWord(Source& source) {
    uint8_t b[2];
    SourceRead(source, b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

void readHeader(Source& source, ModHeader& h) {
    SourceRead(source, h.title, sizeof h.title);
    for (ModSampleHeader& s : h.samples) {
        SourceRead(source, s.name, sizeof s.name);
        s.length = readWord(source);
        s.finetune = SourceReadByte(source);
        s.volume = SourceReadByte(source);
        s.loopStart = readWord(source);
        s.loopLength = readWord(source);
    }
    h.orderCount = SourceReadByte(source);
    h.restartOrder = SourceReadByte(source);
    SourceRead(source, h.orders, sizeof h.orders);
    SourceRead(source, h.signature, sizeof h.signature);
}

bool isDigit(uint8_t b) { return b >= 0x30 && b <= 0x3F; }

// Channels given by a MOD signature (0 = not a MOD signature).
int32_t signatureChannels(const uint8_t* s) {
    if (s[0] == 'M' && s[2] == 'K' && s[1] >= 0x20 && s[1] <= 0x2F && s[3] >= 0x20 && s[3] <= 0x2F) return 4;
    if (memcmp(s, "N.T.", 4) == 0 || memcmp(s, "NSMS", 4) == 0 || memcmp(s, "FLT4", 4) == 0) return 4;
    if (memcmp(s, "CD61", 4) == 0) return 6;
    if (memcmp(s, "CD81", 4) == 0) return 8;
    if (memcmp(s, "TDZ", 3) == 0 && isDigit(s[3])) return s[3] & 0x0F;
    if (isDigit(s[0]) && memcmp(s + 1, "CHN", 3) == 0) return s[0] & 0x0F;
    if (s[0] >= 0x30 && s[0] <= 0x33 && isDigit(s[1]) && s[2] == 'C' && s[3] == 'H')
        return (s[0] & 0x0F) * 10 + (s[1] & 0x0F);
    return 0;
}

// Amiga period to the tracker-style note byte (C-0 = 1); 0 = no note.
uint8_t periodToNote(uint32_t period) {
    if (period == 0) return 0;
    float notes = logf(6848.0f / static_cast<float>(period)) * 17.312339782714844f + 0.5f;
    int32_t note = static_cast<int32_t>(notes) + 1;
    return static_cast<uint8_t>(note < 0 ? 0 : (note > 255 ? 255 : note));
}

// The patterns, cell by cell into tracker-style cells and on into tracks.
bool readPatterns(Source& source, Song& song) {
    const int32_t channels = song.channelCount;
    const uint32_t cellBytes = 5u * Rows * static_cast<uint32_t>(channels);
    uint8_t* cells = static_cast<uint8_t*>(malloc(cellBytes));
    if (cells == nullptr) return false;
    bool ok = true;
    for (int32_t p = 0; p < song.patternCount && ok; p++) {
        memset(cells, 0, cellBytes);
        for (int32_t row = 0; row < Rows; row++) {
            for (int32_t c = 0; c < channels; c++) {
                ModCell m;
                SourceRead(source, m.bytes, sizeof m.bytes);
                uint8_t* cell = cells + 5 * (c * Rows + row);
                cell[0] = periodToNote(static_cast<uint32_t>((m.bytes[0] & 0x0F) << 8 | m.bytes[1]));
                cell[1] = static_cast<uint8_t>((m.bytes[0] & 0xF0) | (m.bytes[2] >> 4));
                cell[2] = 0;
                cell[3] = m.bytes[2] & 0x0F;
                cell[4] = m.bytes[3];
            }
        }
        ok = ConvertTrackerPattern(&song, song.tracks + p * channels, cells, Rows);
    }
    free(cells);
    return ok;
}

// The samples from their headers; their data follows the patterns one after the other.
void readSamples(const Source& source, Song& song, const ModHeader& h) {
    uint64_t offset = HeaderSize + static_cast<uint64_t>(song.patternCount) * Rows * song.channelCount * 4;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        const ModSampleHeader& header = h.samples[i];
        Sample& s = song.samples[i];
        int32_t stored = header.length * 2;
        s.length = stored <= 2 ? 0 : stored;
        s.loopStart = header.loopStart * 2;
        int32_t loopLength = header.loopLength * 2;
        if (loopLength <= 2) {
            s.loopEnd = 0;
        } else {
            s.loopEnd = s.loopStart + loopLength;
            if (s.loopEnd > s.length) s.loopEnd = s.length;
            if (s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
        }
        s.volume = header.volume;
        s.pan = -1;
        s.finetune = ((header.finetune & 0x0F) ^ 8) * 16;
        s.dataOffset = ClampOffset(offset);
        // Packed samples start with "ADPCM" and a 16-byte delta table.
        if (s.length != 0 && SourceMatches(source, offset, "ADPCM")) {
            s.dataOffset += 5;
            s.sampleFlags |= Adpcm4;
            offset += 21 + (static_cast<uint64_t>(s.length) + 1) / 2;
        } else {
            // A one-word sample is dropped, but its two bytes are in the file.
            offset += static_cast<uint64_t>(stored);
        }
    }
}

bool DetectMod(const Source& source) {
    if (source.size < HeaderSize) return false;
    uint8_t signature[4];
    for (uint32_t i = 0; i < 4; i++) signature[i] = SourcePeek(source, SignatureOffset + i);
    return signatureChannels(signature) > 0;
}

bool LoadMod(Song& song, Source& source) {
    ModHeader h;
    readHeader(source, h);
    song.name = MakeName(h.title, sizeof h.title);
    int32_t channels = signatureChannels(h.signature);
    bool oldLayout = memcmp(h.signature, "N.T.", 4) == 0;
    if (channels == 0) return false;

    song.initialSpeed = 6;
    song.initialTempo = 125;
    song.instrumentCount = song.sampleCount = oldLayout ? 15 : 31;
    song.channelCount = channels;
    song.orderCount = h.orderCount;
    if (song.orderCount == 0 || song.orderCount > 128) return false;
    song.restartOrder = (h.restartOrder < 127 && h.restartOrder < song.orderCount) ? h.restartOrder : 0;
    memcpy(song.orders, h.orders, sizeof h.orders);
    int32_t highest = 0;
    for (uint8_t order : h.orders)
        if (order > highest) highest = order;
    song.patternCount = highest + 1;
    song.globalVolume = 64;
    song.flags = ModMode | NonXmMode;
    for (int32_t c = 0; c < channels && c < 64; c++)
        song.channelPan[c] = static_cast<uint8_t>(ModDefaultPan(c));
    if (!AllocatePatternTables(&song) || !AllocateInstruments(&song)) return false;
    if (!readPatterns(source, song)) return false;
    readSamples(source, song, h);
    return true;
}

}  // namespace

const FormatLoader ModFormat = {"MOD", DetectMod, LoadMod};

}  // namespace engine
