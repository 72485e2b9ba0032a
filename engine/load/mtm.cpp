// MTM loader: patterns that share tracks.
#include <cstdlib>
#include <cstring>

#include "engine/load/formats.h"
#include "engine/load/load.h"

namespace engine {

namespace {

constexpr uint32_t HeaderSize = 66;
constexpr uint32_t SampleHeaderSize = 37;
// Each pattern stores 32 track numbers, so no MTM can use more channels.
constexpr int32_t MaxChannels = 32;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int32_t frames(uint32_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

}  // namespace

bool DetectMtm(const Source& source) { return SourceMatches(source, 0, "MTM"); }

bool LoadMtm(Song& song, Source& source) {
    uint8_t header[HeaderSize];
    SourceRead(source, header, HeaderSize);
    song.name = MakeName(header + 4, 20);
    uint32_t storedTracks = static_cast<uint32_t>(header[24] | (header[25] << 8));
    song.trackCount = static_cast<int32_t>(storedTracks) + 1;
    song.patternCount = header[26] + 1;
    song.orderCount = header[27] + 1;
    uint32_t commentLength = static_cast<uint32_t>(header[28] | (header[29] << 8));
    song.channelCount = header[33];
    song.initialSpeed = 6;
    song.initialTempo = 125;
    for (int c = 0; c < 32; c++) {
        int pan = header[34 + c] * 0x11;
        song.channelPan[c] = static_cast<uint8_t>(pan > 255 ? 255 : pan);
    }
    song.instrumentCount = song.sampleCount = header[30];
    song.globalVolume = 64;
    song.flags = NonXmMode;
    if (song.channelCount == 0 || song.channelCount > MaxChannels || song.orderCount > 128) return false;
    if (!AllocateInstruments(&song)) return false;

    uint64_t dataOffset = 0;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        uint8_t h[SampleHeaderSize];
        SourceRead(source, h, SampleHeaderSize);
        Sample& s = song.samples[i];
        uint32_t length = le32(h + 22);
        s.volume = h[35];
        s.length = frames(length);
        s.loopStart = frames(le32(h + 26));
        s.loopEnd = frames(le32(h + 30));
        s.pan = -1;
        s.finetune = (((h[34] & 0x0F) ^ 8) + 8) * 16;
        s.dataOffset = dataOffset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(dataOffset);
        dataOffset += length;
        if (s.length == 2) s.length = 0;
        if (s.loopStart == 0 && s.loopEnd <= 2) s.loopEnd = 0;
        s.sampleFlags = Unsigned;
        if (s.loopEnd > s.length) s.loopEnd = s.length;
        if (s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
        if (h[36] & 1) {
            s.sampleFlags |= Bits16;
            s.length /= 2;
            s.loopStart /= 2;
            s.loopEnd /= 2;
        }
    }

    uint8_t orders[128];
    SourceRead(source, orders, 128);
    memcpy(song.orders, orders, 128);
    if (!AllocatePatternTables(&song)) return false;

    uint8_t cells[64 * 5];
    memset(cells, 0, sizeof cells);
    song.tracks[0] = ConvertTrackerColumn(cells, 64);
    if (song.tracks[0] == nullptr) return false;
    for (int32_t t = 1; t < song.trackCount; t++) {
        for (int row = 0; row < 64; row++) {
            uint8_t b[3];
            SourceRead(source, b, 3);
            uint8_t* cell = cells + 5 * row;
            uint8_t note = b[0] >> 2;
            cell[0] = note ? static_cast<uint8_t>(note + 24) : 0;
            cell[1] = static_cast<uint8_t>(((b[0] & 3) << 4) | (b[1] >> 4));
            cell[2] = 0;
            cell[3] = b[1] & 0x0F;
            cell[4] = b[2];
        }
        song.tracks[t] = ConvertTrackerColumn(cells, 64);
        if (song.tracks[t] == nullptr) return false;
    }

    for (int32_t p = 0; p < song.patternCount; p++) {
        for (int32_t c = 0; c < song.channelCount; c++) song.trackIndex[p * song.channelCount + c] = SourceReadLe16(source);
        SourceSkip(source, 64 - 2 * static_cast<uint32_t>(song.channelCount));
    }
    SourceSkip(source, commentLength);
    uint64_t base = source.pos;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        uint64_t offset = base + song.samples[i].dataOffset;
        song.samples[i].dataOffset = offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
    }
    return true;
}

const FormatLoader MtmFormat = {"MTM", DetectMtm, LoadMtm};

}  // namespace engine
