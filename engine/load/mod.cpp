// MOD loader: the 31-sample Amiga module family (signature at offset 1080).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/load/formats.h"
#include "engine/load/load.h"

namespace engine {

namespace {

constexpr uint32_t HeaderSize = 1084;

// Amiga period to the tracker-style note byte (C-0 = 1); 0 = no note.
uint8_t periodToNote(uint32_t period) {
    if (period == 0) return 0;
    float notes = logf(6848.0f / static_cast<float>(period)) * 17.312339782714844f + 0.5f;
    int32_t note = static_cast<int32_t>(notes) + 1;
    return static_cast<uint8_t>(note < 0 ? 0 : (note > 255 ? 255 : note));
}

bool isDigit(uint8_t b) { return b >= 0x30 && b <= 0x3F; }

// Channels given by a MOD signature (0 = not a MOD signature).
int32_t ModSignatureChannels(const uint8_t* s) {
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

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

bool DetectMod(const Source& source) {
    if (source.size < 1084) return false;
    uint8_t signature[4] = {SourcePeek(source, 1080), SourcePeek(source, 1081), SourcePeek(source, 1082), SourcePeek(source, 1083)};
    return ModSignatureChannels(signature) > 0;
}

bool LoadMod(Song& song, Source& source) {
    uint8_t header[HeaderSize];
    SourceRead(source, header, HeaderSize);
    song.name = MakeName(header, 20);
    int32_t channels = ModSignatureChannels(header + 1080);
    bool oldLayout = memcmp(header + 1080, "N.T.", 4) == 0;
    if (channels == 0) return false;

    song.initialSpeed = 6;
    song.initialTempo = 125;
    song.instrumentCount = song.sampleCount = oldLayout ? 15 : 31;
    song.channelCount = channels;
    song.orderCount = header[950];
    if (song.orderCount == 0 || song.orderCount > 128) return false;
    song.restartOrder = (header[951] < 127 && header[951] < song.orderCount) ? header[951] : 0;
    memcpy(song.orders, header + 952, 128);
    int32_t highest = 0;
    for (int i = 0; i < 128; i++)
        if (song.orders[i] > highest) highest = song.orders[i];
    song.patternCount = highest + 1;
    song.globalVolume = 64;
    song.flags = ModMode | NonXmMode;
    for (int32_t c = 0; c < channels && c < 64; c++)
        song.channelPan[c] = (c % 4 == 0 || c % 4 == 3) ? 0x40 : 0xC0;
    if (!AllocatePatternTables(&song) || !AllocateInstruments(&song)) return false;

    uint32_t cellBytes = 64u * channels * 5;
    uint8_t* cells = static_cast<uint8_t*>(malloc(cellBytes));
    if (cells == nullptr) return false;
    bool ok = true;
    for (int32_t p = 0; p < song.patternCount && ok; p++) {
        memset(cells, 0, cellBytes);
        for (int row = 0; row < 64; row++) {
            for (int32_t c = 0; c < channels; c++) {
                uint8_t b[4];
                SourceRead(source, b, 4);
                uint8_t* cell = cells + 5 * (c * 64 + row);
                cell[0] = periodToNote(static_cast<uint32_t>((b[0] & 0x0F) << 8 | b[1]));
                cell[1] = static_cast<uint8_t>((b[0] & 0xF0) | (b[2] >> 4));
                cell[2] = 0;
                cell[3] = b[2] & 0x0F;
                cell[4] = b[3];
            }
        }
        ok = ConvertTrackerPattern(&song, song.tracks + p * channels, cells, 64);
    }
    free(cells);
    if (!ok) return false;

    uint64_t offset = HeaderSize + static_cast<uint64_t>(song.patternCount) * 64 * channels * 4;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        const uint8_t* h = header + 20 + 30 * i;
        Sample& s = song.samples[i];
        int32_t stored = be16(h + 22) * 2;
        s.length = stored <= 2 ? 0 : stored;
        s.loopStart = be16(h + 26) * 2;
        int32_t loopLength = be16(h + 28) * 2;
        if (loopLength <= 2) {
            s.loopEnd = 0;
        } else {
            s.loopEnd = s.loopStart + loopLength;
            if (s.loopEnd > s.length) s.loopEnd = s.length;
            if (s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
        }
        s.volume = h[25];
        s.pan = -1;
        s.finetune = ((h[24] & 0x0F) ^ 8) * 16;
        s.dataOffset = offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
        bool adpcm = false;
        if (s.length != 0 && offset + 5 <= source.size) {
            adpcm = SourcePeek(source, s.dataOffset) == 'A' && SourcePeek(source, s.dataOffset + 1) == 'D' &&
                    SourcePeek(source, s.dataOffset + 2) == 'P' && SourcePeek(source, s.dataOffset + 3) == 'C' &&
                    SourcePeek(source, s.dataOffset + 4) == 'M';
        }
        if (adpcm) {
            s.dataOffset += 5;
            s.sampleFlags |= Adpcm4;
            offset += 21 + (static_cast<uint64_t>(s.length) + 1) / 2;
        } else {
            // A one-word sample is dropped, but its two bytes are in the file.
            offset += static_cast<uint64_t>(stored);
        }
    }
    return true;
}

const FormatLoader ModFormat = {"MOD", DetectMod, LoadMod};

}  // namespace engine
