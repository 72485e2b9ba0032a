// XM loader: Extended Modules, versions 0x102 to 0x104. Instruments carry a
// 96-key sample map, volume and panning envelopes, auto-vibrato and fade-out;
// patterns are packed tracker-style cells with the XM volume column.
#include <cstdlib>
#include <cstring>

#include "engine/load/formats.h"
#include "engine/load/load.h"
#include "engine/load/track.h"

namespace engine {

namespace {

constexpr uint32_t HeaderBytes = 336;
constexpr uint32_t InstrumentHeadBytes = 33;   // size, name, type, sample count, sample header size
constexpr uint32_t EmptyInstrumentBytes = 29;  // an instrument without samples may stop before the sample header size
constexpr uint32_t InstrumentBodyBytes = 215;  // the part of the rest that is used
constexpr uint32_t SampleHeaderBytes = 40;
constexpr uint32_t MaxSamplesPerInstrument = 120;
constexpr uint8_t AdpcmMarker = 0xAD;
// No tracker writes wider XMs; beyond this a header is taken as broken.
constexpr int32_t MaxChannels = 128;
// Rows kept of one pattern; a header asking for more keeps the first ones.
constexpr uint32_t MaxRows = 1024;
constexpr int32_t MaxTempo = 255;
// Key map sample numbers are 16-bit with 0xFFFF as "none".
constexpr int32_t MaxSamples = 0xFFFF;

const char Ft2TrackerName[] = "FastTracker v 2.00  ";

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Puts the cursor at an absolute position; beyond the end every read yields zeros.
int32_t clampFrames(uint64_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

uint32_t clampOffset(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// Bytes of sample data that a sample header announces.
uint64_t storedDataBytes(const uint8_t* header) {
    uint64_t length = le32(header);
    return header[17] == AdpcmMarker ? 16 + (length + 1) / 2 : length;
}

// The fixed start of one instrument, read at the cursor. The cursor is left after
// the instrument's header (the header size honoured), at its sample headers.
struct InstrumentHead {
    uint8_t bytes[InstrumentHeadBytes];
    uint32_t samples;
    uint64_t start;
};

bool readInstrumentHead(Source& source, InstrumentHead& head, uint8_t* body) {
    head.start = source.pos;
    // An instrument without samples may end before the sample header size field, so
    // that field is read only when there are samples.
    if (SourceRead(source, head.bytes, EmptyInstrumentBytes) < EmptyInstrumentBytes) return false;
    uint32_t headerSize = le32(head.bytes);
    head.samples = le16(head.bytes + 27);
    if (head.samples == 0) {
        memset(head.bytes + EmptyInstrumentBytes, 0, InstrumentHeadBytes - EmptyInstrumentBytes);
        SourceMoveTo(source, head.start + (headerSize > EmptyInstrumentBytes ? headerSize : EmptyInstrumentBytes));
        return true;
    }
    const uint32_t rest = InstrumentHeadBytes - EmptyInstrumentBytes;
    if (SourceRead(source, head.bytes + EmptyInstrumentBytes, rest) < rest) return false;
    if (body != nullptr) {
        // Only bytes inside the header belong to it; a short header leaves the rest zero.
        uint32_t inside = headerSize > InstrumentHeadBytes ? headerSize - InstrumentHeadBytes : 0;
        SourceRead(source, body, inside < InstrumentBodyBytes ? inside : InstrumentBodyBytes);
    }
    SourceMoveTo(source, head.start + (headerSize > InstrumentHeadBytes ? headerSize : InstrumentHeadBytes));
    return true;
}

void readEnvelope(Envelope& env, const uint8_t* points, uint8_t count, uint8_t sustain, uint8_t loopStart,
                  uint8_t loopEnd, uint8_t type) {
    for (int i = 0; i < 12; i++) {
        env.points[i].tick = le16(points + 4 * i);
        env.points[i].value = le16(points + 4 * i + 2);
    }
    env.envFlags = type;
    // Only 12 points are stored: a larger count would run into points that do not exist.
    env.pointCount = count <= 1 ? 1 : (count > 12 ? 12 : count);
    env.sustainStart = sustain;
    env.sustainEnd = 0;
    env.loopStart = loopStart;
    env.loopEnd = loopEnd;
}

// Reads every instrument's sample headers once to size the arrays. False: broken.
bool prescanInstruments(Source& source, Song& song, bool dataFollowsInstrument) {
    uint64_t remembered = source.pos;
    int32_t samples = 0;
    for (int32_t i = 0; i < song.instrumentCount; i++) {
        InstrumentHead head;
        uint64_t before = source.pos;
        if (!readInstrumentHead(source, head, nullptr)) {
            song.instrumentCount = i;
            break;
        }
        if (head.samples == 0) continue;
        if (head.samples > MaxSamplesPerInstrument) return false;
        if (samples + static_cast<int32_t>(head.samples) > MaxSamples) {
            // Samples past this point could not be named by any key map.
            SourceMoveTo(source, before);
            song.instrumentCount = i;
            break;
        }
        uint64_t data = 0;
        for (uint32_t j = 0; j < head.samples; j++) {
            uint8_t h[SampleHeaderBytes];
            SourceRead(source, h, SampleHeaderBytes);
            data += storedDataBytes(h);
        }
        samples += static_cast<int32_t>(head.samples);
        if (dataFollowsInstrument) SourceMoveTo(source, source.pos + data);
    }
    song.sampleCount = samples;
    SourceMoveTo(source, remembered);
    return AllocateInstruments(&song);
}

void readSample(Sample& s, const uint8_t* h, uint64_t& dataOffset) {
    uint32_t byteLength = le32(h);
    uint64_t loopStart = le32(h + 4);
    uint64_t loopEnd = loopStart + le32(h + 8);
    uint8_t type = h[14];
    s.volume = h[12];
    s.finetune = (h[13] & 0xF8) ^ 0x80;
    s.relativeNote = static_cast<int8_t>(h[16]);
    s.pan = h[15];
    uint64_t length = byteLength;
    if (type & 0x20) {
        s.sampleFlags |= Stereo;
        length >>= 1;
    }
    if (type & 0x10) {
        length >>= 1;
        loopStart >>= 1;
        loopEnd >>= 1;
        s.sampleFlags |= Bits16;
    }
    if (loopEnd > length) loopEnd = length;
    s.length = clampFrames(length);
    s.loopStart = clampFrames(loopStart);
    s.loopEnd = clampFrames(loopEnd);
    if (loopEnd > loopStart && (type & 3) != 0) {
        s.sampleFlags |= Loop;
        if (type & 2) s.sampleFlags |= PingPongLoop;
    }
    s.dataOffset = clampOffset(dataOffset);
    if (h[17] == AdpcmMarker) {
        s.sampleFlags |= Adpcm4;
        dataOffset += 16 + (static_cast<uint64_t>(byteLength) + 1) / 2;
    } else {
        s.sampleFlags |= Delta;
        dataOffset += byteLength;
    }
}

// Instruments and their sample headers. `dataOffset` counts the sample data bytes:
// from the file start when each instrument's data follows it, else from 0.
void readInstruments(Source& source, Song& song, bool dataFollowsInstrument, uint64_t& dataOffset) {
    int32_t first = 0;
    for (int32_t i = 0; i < song.instrumentCount; i++) {
        Instrument& ins = song.instruments[i];
        for (KeyMapEntry& key : ins.keyMap) key.note = key.sample = 0xFFFF;
        InstrumentHead head;
        uint8_t body[InstrumentBodyBytes];
        memset(body, 0, sizeof body);
        if (!readInstrumentHead(source, head, body)) return;
        uint32_t n = head.samples;
        if (n == 0) continue;
        if (static_cast<int64_t>(first) + n > song.sampleCount) n = static_cast<uint32_t>(song.sampleCount - first);

        for (int key = 0; key < 96; key++)
            if (body[key] < n) ins.keyMap[key].sample = static_cast<uint16_t>(first + body[key]);
        ins.fadeout = le16(body + 206);
        readEnvelope(ins.volumeEnvelope, body + 96, body[192], body[194], body[195], body[196], body[200]);
        readEnvelope(ins.panEnvelope, body + 144, body[193], body[197], body[198], body[199],
                     static_cast<uint8_t>(body[201] | EnvXmPan));
        ins.vibratoType = body[202];
        ins.vibratoSweep = body[203];
        ins.vibratoDepth = body[204];
        ins.vibratoSpeed = body[205];
        ins.flags = (body[208] == 1 ? 1u : 0u) | (body[214] == 1 ? 2u : 0u);
        ins.midiChannel = body[209];

        if (dataFollowsInstrument) dataOffset = source.pos + static_cast<uint64_t>(head.samples) * SampleHeaderBytes;
        for (uint32_t j = 0; j < head.samples; j++) {
            uint8_t h[SampleHeaderBytes];
            SourceRead(source, h, SampleHeaderBytes);
            if (j < n) readSample(song.samples[first + j], h, dataOffset);
            else dataOffset += storedDataBytes(h);
        }
        first += static_cast<int32_t>(n);
        if (dataFollowsInstrument) SourceMoveTo(source, dataOffset);
    }
}

// One packed cell at the cursor into `cell` (note, instrument, volume, command, parameter).
void readPackedCell(Source& source, uint8_t* cell) {
    uint8_t first = SourceReadByte(source);
    if (first & 0x80) {
        for (int k = 0; k < 5; k++) cell[k] = (first & (1 << k)) ? SourceReadByte(source) : 0;
    } else {
        cell[0] = first;
        for (int k = 1; k < 5; k++) cell[k] = SourceReadByte(source);
    }
}

// The P stored patterns and, when `extraPattern`, the empty pattern P that the
// invalid orders point at. False: a cut-short header or out of memory.
bool readPatterns(Source& source, Song& song, uint32_t stored, uint32_t version, bool extraPattern) {
    if (!AllocatePatternTables(&song)) return false;
    const uint32_t channels = static_cast<uint32_t>(song.channelCount);
    const bool wideHeader = version >= 0x103;
    const uint32_t fixedBytes = wideHeader ? 9 : 8;
    for (uint32_t p = 0; p < stored; p++) {
        uint64_t start = source.pos;
        uint8_t h[9];
        if (SourceRead(source, h, 9) < fixedBytes) return false;
        uint32_t headerLength = le32(h);
        uint32_t rows = wideHeader ? le16(h + 5) : h[5] + 1u;
        uint32_t packedSize = wideHeader ? le16(h + 7) : le16(h + 6);
        uint64_t dataStart = start + (headerLength > fixedBytes ? headerLength : fixedBytes);
        uint64_t dataEnd = dataStart + packedSize;
        if (rows > MaxRows) rows = MaxRows;
        song.patternRows[p] = static_cast<uint16_t>(rows);

        size_t cellBytes = static_cast<size_t>(rows) * channels * 5;
        uint8_t* cells = static_cast<uint8_t*>(calloc(cellBytes ? cellBytes : 1, 1));
        if (cells == nullptr) return false;
        SourceMoveTo(source, dataStart);
        if (packedSize != 0) {
            for (uint32_t r = 0; r < rows && source.pos < dataEnd; r++)
                for (uint32_t c = 0; c < channels && source.pos < dataEnd; c++)
                    readPackedCell(source, cells + 5 * (static_cast<size_t>(c) * rows + r));
        }
        bool ok = ConvertTrackerPattern(&song, song.tracks + static_cast<size_t>(p) * channels, cells,
                                        static_cast<int32_t>(rows));
        free(cells);
        if (!ok) return false;
        SourceMoveTo(source, dataEnd);
    }
    if (extraPattern &&
        !MakeEmptyTracks(song.tracks + static_cast<size_t>(stored) * channels, static_cast<int32_t>(channels)))
        return false;
    return true;
}

}  // namespace

bool DetectXm(const Source& source) { return SourceMatches(source, 0, "Extended Module: "); }

bool LoadXm(Song& song, Source& source) {
    uint8_t header[HeaderBytes];
    SourceRead(source, header, HeaderBytes);
    song.name = MakeName(header + 17, 20);
    const uint32_t version = le16(header + 58);
    const uint32_t headerSize = le32(header + 60);
    const uint32_t stored = le16(header + 70);
    song.orderCount = le16(header + 64);
    song.channelCount = le16(header + 68);
    song.patternCount = static_cast<int32_t>(stored);
    song.instrumentCount = le16(header + 72);
    song.initialSpeed = le16(header + 76);
    song.initialTempo = le16(header + 78);
    // The tempo command reaches 255 at most; a header tempo beyond it is broken and
    // would make a tick shorter than one output frame.
    if (song.initialTempo > MaxTempo) song.initialTempo = MaxTempo;
    if (song.orderCount == 0 && stored != 0) song.orderCount = 1;
    if (song.channelCount == 0 || song.orderCount == 0 || song.orderCount > 256) return false;
    if (song.channelCount > MaxChannels) return false;

    uint32_t restart = le16(header + 66);
    if (restart < static_cast<uint32_t>(song.orderCount)) song.restartOrder = static_cast<int32_t>(restart);
    song.flags = (le16(header + 74) & 1) ? static_cast<uint32_t>(LinearSlides) : 0u;
    if (memcmp(header + 38, Ft2TrackerName, 20) == 0 || song.channelCount > 32) song.flags |= Ft2Quirks;

    memcpy(song.orders, header + 80, 256);
    bool extraPattern = false;
    for (int32_t o = 0; o < song.orderCount; o++) {
        if (song.orders[o] >= stored) {
            song.orders[o] = static_cast<uint8_t>(stored);
            extraPattern = true;
        }
    }
    if (extraPattern) song.patternCount = static_cast<int32_t>(stored) + 1;
    song.globalVolume = 64;
    // Every channel starts centred until a sample or a command pans it.
    for (int32_t c = 0; c < song.channelCount && c < 64; c++) song.channelPan[c] = 0x80;
    SourceMoveTo(source, 60 + static_cast<uint64_t>(headerSize));

    const bool patternsFirst = version >= 0x104;
    if (patternsFirst && !readPatterns(source, song, stored, version, extraPattern)) return false;
    if (!prescanInstruments(source, song, patternsFirst)) return false;
    uint64_t dataOffset = 0;
    readInstruments(source, song, patternsFirst, dataOffset);
    if (!patternsFirst) {
        if (!readPatterns(source, song, stored, version, extraPattern)) return false;
        uint64_t base = source.pos;
        for (int32_t i = 0; i < song.sampleCount; i++)
            song.samples[i].dataOffset = clampOffset(base + song.samples[i].dataOffset);
    }
    return true;
}

const FormatLoader XmFormat = {"XM", DetectXm, LoadXm};

}  // namespace engine
