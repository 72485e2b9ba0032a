// XM loader: Extended Modules, versions 0x102 to 0x104. Instruments carry a
// 96-key sample map, volume and panning envelopes, auto-vibrato and fade-out;
// patterns are packed tracker-style cells with the XM volume column.
//
// After the module header come the patterns and then the instruments, each
// followed by its sample headers and its samples' data (version 0x104); or, in
// the older versions, the instruments with their sample headers, then the
// patterns, then all sample data. Numbers are little-endian.
#include <cstdlib>
#include <cstring>

#include "engine/load/cells.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"
#include "engine/records/track.h"

namespace engine {

namespace {

// The module header: 80 bytes and the order list. Its size field counts from
// offset 60 and says where the first pattern (or instrument) starts.
struct XmHeader {
    uint8_t id[17];            // "Extended Module: "
    uint8_t title[20];         // 17
    uint8_t marker;            // 37: 0x1A
    uint8_t trackerName[20];   // 38
    uint16_t version;          // 58
    uint32_t headerSize;       // 60
    uint16_t orderCount;       // 64
    uint16_t restartOrder;     // 66
    uint16_t channelCount;     // 68
    uint16_t patternCount;     // 70
    uint16_t instrumentCount;  // 72
    uint16_t flags;            // 74: bit 0 linear slides
    uint16_t initialSpeed;     // 76
    uint16_t initialTempo;     // 78
    uint8_t orders[256];       // 80
};
constexpr uint32_t HeaderSizeOffset = 60;
constexpr uint16_t FlagLinearSlides = 1;
// Versions from 0x103 on store the pattern row count in 16 bits; from 0x104 on the
// patterns come first and each instrument's data follows it.
constexpr uint16_t WidePatternHeaders = 0x103;
constexpr uint16_t PatternsFirst = 0x104;
const char Ft2TrackerName[] = "FastTracker v 2.00  ";

// The fixed start of an instrument header, 33 bytes. An instrument without samples
// may end after the sample count.
struct XmInstrumentHead {
    uint32_t headerSize;  // from the instrument's start
    uint8_t name[22];
    uint8_t type;
    uint16_t sampleCount;       // 27
    uint32_t sampleHeaderSize;  // 29: only when there are samples
};
constexpr uint32_t InstrumentHeadBytes = 33;
constexpr uint32_t EmptyInstrumentBytes = 29;

// The rest of an instrument header that the engine uses, 215 bytes; what the
// header's size leaves out reads as zero.
struct XmInstrumentBody {
    uint8_t keySample[96];     // sample of each key, within the instrument
    uint8_t volumePoints[48];  // 12 points of (tick, value), 16 bits each
    uint8_t panPoints[48];
    uint8_t volumePointCount;  // 192
    uint8_t panPointCount;
    uint8_t volumeSustain;
    uint8_t volumeLoopStart;
    uint8_t volumeLoopEnd;
    uint8_t panSustain;
    uint8_t panLoopStart;
    uint8_t panLoopEnd;
    uint8_t volumeType;  // 200: EnvelopeFlag bits
    uint8_t panType;
    uint8_t vibratoType;  // 202
    uint8_t vibratoSweep;
    uint8_t vibratoDepth;
    uint8_t vibratoSpeed;
    uint16_t fadeout;         // 206
    uint8_t keepEmptySample;  // 208: 1 = a mapped sample without data keeps playing the old one
    uint8_t midiChannel;      // 209
    uint8_t midiProgram[2];
    uint8_t pitchWheel[2];
    uint8_t noSample;  // 214: 1 = notes start no sample
};
constexpr uint32_t InstrumentBodyBytes = 215;
constexpr uint32_t EnvelopePoints = 12;

// One sample header, 40 bytes.
struct XmSampleHeader {
    uint32_t length;      // bytes
    uint32_t loopStart;   // bytes
    uint32_t loopLength;  // bytes
    uint8_t volume;
    uint8_t finetune;  // signed, high 5 bits used
    uint8_t type;      // bits 0-1 loop (1 forward, 2 ping-pong), bit 4 16-bit, bit 5 stereo
    uint8_t pan;
    uint8_t relativeNote;  // signed semitones
    uint8_t packing;       // 0xAD: 4-bit ADPCM
    uint8_t name[22];
};
constexpr uint32_t SampleHeaderBytes = 40;
constexpr uint8_t AdpcmMarker = 0xAD;

// A pattern header: 9 bytes (8 before version 0x103).
struct XmPatternHeader {
    uint32_t headerSize;  // from the pattern's start
    uint8_t packing;
    uint32_t rows;        // 16 bits; before 0x103 one byte holding rows - 1
    uint16_t packedSize;  // bytes of packed cells after the header
};

constexpr uint32_t MaxSamplesPerInstrument = 120;
// No tracker writes wider XMs; beyond this a header is taken as broken.
constexpr int32_t MaxChannels = 128;
// Rows kept of one pattern; a header asking for more keeps the first ones.
constexpr uint32_t MaxRows = 1024;
constexpr int32_t MaxTempo = 255;
// Key map sample numbers are 16-bit with 0xFFFF as "none".
constexpr int32_t MaxSamples = 0xFFFF;

void readHeader(Source& source, XmHeader& h) {
    SourceRead(source, h.id, sizeof h.id);
    SourceRead(source, h.title, sizeof h.title);
    h.marker = SourceReadByte(source);
    SourceRead(source, h.trackerName, sizeof h.trackerName);
    h.version = sourceReadLe16(source);
    h.headerSize = sourceReadLe32(source);
    h.orderCount = sourceReadLe16(source);
    h.restartOrder = sourceReadLe16(source);
    h.channelCount = sourceReadLe16(source);
    h.patternCount = sourceReadLe16(source);
    h.instrumentCount = sourceReadLe16(source);
    h.flags = sourceReadLe16(source);
    h.initialSpeed = sourceReadLe16(source);
    h.initialTempo = sourceReadLe16(source);
    SourceRead(source, h.orders, sizeof h.orders);
}

void readInstrumentBody(Source& source, XmInstrumentBody& b) {
    SourceRead(source, b.keySample, sizeof b.keySample);
    SourceRead(source, b.volumePoints, sizeof b.volumePoints);
    SourceRead(source, b.panPoints, sizeof b.panPoints);
    b.volumePointCount = SourceReadByte(source);
    b.panPointCount = SourceReadByte(source);
    b.volumeSustain = SourceReadByte(source);
    b.volumeLoopStart = SourceReadByte(source);
    b.volumeLoopEnd = SourceReadByte(source);
    b.panSustain = SourceReadByte(source);
    b.panLoopStart = SourceReadByte(source);
    b.panLoopEnd = SourceReadByte(source);
    b.volumeType = SourceReadByte(source);
    b.panType = SourceReadByte(source);
    b.vibratoType = SourceReadByte(source);
    b.vibratoSweep = SourceReadByte(source);
    b.vibratoDepth = SourceReadByte(source);
    b.vibratoSpeed = SourceReadByte(source);
    b.fadeout = sourceReadLe16(source);
    b.keepEmptySample = SourceReadByte(source);
    b.midiChannel = SourceReadByte(source);
    SourceRead(source, b.midiProgram, sizeof b.midiProgram);
    SourceRead(source, b.pitchWheel, sizeof b.pitchWheel);
    b.noSample = SourceReadByte(source);
}

void readSampleHeader(Source& source, XmSampleHeader& h) {
    h.length = sourceReadLe32(source);
    h.loopStart = sourceReadLe32(source);
    h.loopLength = sourceReadLe32(source);
    h.volume = SourceReadByte(source);
    h.finetune = SourceReadByte(source);
    h.type = SourceReadByte(source);
    h.pan = SourceReadByte(source);
    h.relativeNote = SourceReadByte(source);
    h.packing = SourceReadByte(source);
    SourceRead(source, h.name, sizeof h.name);
}

// Bytes of sample data that a sample header announces.
uint64_t storedDataBytes(const XmSampleHeader& h) {
    uint64_t length = h.length;
    return h.packing == AdpcmMarker ? 16 + (length + 1) / 2 : length;
}

// The instrument header at the cursor; false when the module ends inside its fixed
// start. The cursor is left after the header (its size honoured), at its sample
// headers. `body` (when given) receives the used part of the rest.
bool readInstrumentHead(Source& source, XmInstrumentHead& head, XmInstrumentBody* body) {
    const uint64_t start = source.pos;
    // An instrument without samples may end before the sample header size field, so
    // that field is read only when there are samples.
    Source fixed = sourceChunk(source, start, EmptyInstrumentBytes);
    head.headerSize = sourceReadLe32(fixed);
    SourceRead(fixed, head.name, sizeof head.name);
    head.type = SourceReadByte(fixed);
    head.sampleCount = sourceReadLe16(fixed);
    head.sampleHeaderSize = 0;
    if (fixed.failed) return false;
    if (head.sampleCount == 0) {
        sourceMoveTo(source, start + (head.headerSize > EmptyInstrumentBytes ? head.headerSize : EmptyInstrumentBytes));
        return true;
    }
    Source size = sourceChunk(source, start + EmptyInstrumentBytes, InstrumentHeadBytes - EmptyInstrumentBytes);
    head.sampleHeaderSize = sourceReadLe32(size);
    if (size.failed) return false;
    if (body != nullptr) {
        // Only bytes inside the header belong to it; a short header leaves the rest zero.
        uint32_t inside = head.headerSize > InstrumentHeadBytes ? head.headerSize - InstrumentHeadBytes : 0;
        Source rest = sourceChunk(source, start + InstrumentHeadBytes,
                                  inside < InstrumentBodyBytes ? inside : InstrumentBodyBytes);
        readInstrumentBody(rest, *body);
    }
    sourceMoveTo(source, start + (head.headerSize > InstrumentHeadBytes ? head.headerSize : InstrumentHeadBytes));
    return true;
}

void readEnvelope(Envelope& env, const uint8_t* points, uint8_t count, uint8_t sustain, uint8_t loopStart,
                  uint8_t loopEnd, uint8_t type) {
    Source stored = sourceOpen(points, 4 * EnvelopePoints);
    for (uint32_t i = 0; i < EnvelopePoints; i++) {
        env.points[i].tick = sourceReadLe16(stored);
        env.points[i].value = sourceReadLe16(stored);
    }
    env.envFlags = type;
    // Only 12 points are stored: a larger count would run into points that do not exist.
    env.pointCount = count <= 1 ? 1 : (count > EnvelopePoints ? EnvelopePoints : count);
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
        XmInstrumentHead head;
        uint64_t before = source.pos;
        if (!readInstrumentHead(source, head, nullptr)) {
            song.instrumentCount = i;
            break;
        }
        if (head.sampleCount == 0) continue;
        if (head.sampleCount > MaxSamplesPerInstrument) return false;
        if (samples + static_cast<int32_t>(head.sampleCount) > MaxSamples) {
            // Samples past this point could not be named by any key map.
            sourceMoveTo(source, before);
            song.instrumentCount = i;
            break;
        }
        uint64_t data = 0;
        for (uint32_t j = 0; j < head.sampleCount; j++) {
            XmSampleHeader h;
            readSampleHeader(source, h);
            data += storedDataBytes(h);
        }
        samples += static_cast<int32_t>(head.sampleCount);
        if (dataFollowsInstrument) sourceMoveTo(source, source.pos + data);
    }
    song.sampleCount = samples;
    sourceMoveTo(source, remembered);
    return AllocateInstruments(song);
}

void readSample(Sample& s, const XmSampleHeader& h, uint64_t& dataOffset) {
    uint64_t length = h.length;
    uint64_t loopStart = h.loopStart;
    uint64_t loopEnd = loopStart + h.loopLength;
    s.volume = h.volume;
    s.finetune = (h.finetune & 0xF8) ^ 0x80;
    s.relativeNote = static_cast<int8_t>(h.relativeNote);
    s.pan = h.pan;
    if (h.type & 0x20) {
        s.sampleFlags |= Stereo;
        length >>= 1;
    }
    if (h.type & 0x10) {
        length >>= 1;
        loopStart >>= 1;
        loopEnd >>= 1;
        s.sampleFlags |= Bits16;
    }
    if (loopEnd > length) loopEnd = length;
    s.length = clampFrames(length);
    s.loopStart = clampFrames(loopStart);
    s.loopEnd = clampFrames(loopEnd);
    if (loopEnd > loopStart && (h.type & 3) != 0) {
        s.sampleFlags |= Loop;
        if (h.type & 2) s.sampleFlags |= PingPongLoop;
    }
    s.dataOffset = clampOffset(dataOffset);
    if (h.packing == AdpcmMarker) {
        s.sampleFlags |= Adpcm4;
        dataOffset += 16 + (static_cast<uint64_t>(h.length) + 1) / 2;
    } else {
        s.sampleFlags |= Delta;
        dataOffset += h.length;
    }
}

// Instruments and their sample headers. `dataOffset` counts the sample data bytes:
// from the file start when each instrument's data follows it, else from 0.
void readInstruments(Source& source, Song& song, bool dataFollowsInstrument, uint64_t& dataOffset) {
    int32_t first = 0;
    for (int32_t i = 0; i < song.instrumentCount; i++) {
        Instrument& ins = song.instruments[i];
        for (KeyMapEntry& key : ins.keyMap) key.note = key.sample = 0xFFFF;
        XmInstrumentHead head;
        XmInstrumentBody body;
        if (!readInstrumentHead(source, head, &body)) return;
        copyName(ins.name, head.name, sizeof head.name);
        uint32_t n = head.sampleCount;
        if (n == 0) continue;
        if (static_cast<int64_t>(first) + n > song.sampleCount) n = static_cast<uint32_t>(song.sampleCount - first);

        for (int key = 0; key < 96; key++)
            if (body.keySample[key] < n) ins.keyMap[key].sample = static_cast<uint16_t>(first + body.keySample[key]);
        ins.fadeout = body.fadeout;
        readEnvelope(ins.volumeEnvelope, body.volumePoints, body.volumePointCount, body.volumeSustain,
                     body.volumeLoopStart, body.volumeLoopEnd, body.volumeType);
        readEnvelope(ins.panEnvelope, body.panPoints, body.panPointCount, body.panSustain, body.panLoopStart,
                     body.panLoopEnd, static_cast<uint8_t>(body.panType | EnvXmPan));
        ins.vibratoType = body.vibratoType;
        ins.vibratoSweep = body.vibratoSweep;
        ins.vibratoDepth = body.vibratoDepth;
        ins.vibratoSpeed = body.vibratoSpeed;
        ins.flags = (body.keepEmptySample == 1 ? KeepEmptySample : 0u) | (body.noSample == 1 ? NoSampleStart : 0u);
        ins.midiChannel = body.midiChannel;

        if (dataFollowsInstrument)
            dataOffset = source.pos + static_cast<uint64_t>(head.sampleCount) * SampleHeaderBytes;
        for (uint32_t j = 0; j < head.sampleCount; j++) {
            XmSampleHeader h;
            readSampleHeader(source, h);
            if (j < n) {
                readSample(song.samples[first + j], h, dataOffset);
                copyName(song.samples[first + j].name, h.name, sizeof h.name);
            } else {
                dataOffset += storedDataBytes(h);
            }
        }
        first += static_cast<int32_t>(n);
        if (dataFollowsInstrument) sourceMoveTo(source, dataOffset);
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

// The pattern header at the cursor; false when the module ends inside it.
bool readPatternHeader(Source& source, XmPatternHeader& h, bool wideHeader) {
    Source header = sourceChunk(source, source.pos, wideHeader ? 9 : 8);
    h.headerSize = sourceReadLe32(header);
    h.packing = SourceReadByte(header);
    h.rows = wideHeader ? sourceReadLe16(header) : SourceReadByte(header) + 1u;
    h.packedSize = sourceReadLe16(header);
    return !header.failed;
}

// The stored patterns and, when `extraPattern`, the empty pattern after them that
// the invalid orders point at. False: a cut-short header or out of memory.
bool readPatterns(Source& source, Song& song, TrackBuilder& builder, uint32_t stored, uint32_t version,
                  bool extraPattern) {
    if (!AllocatePatternTables(song)) return false;
    const uint32_t channels = static_cast<uint32_t>(song.channelCount);
    const bool wideHeader = version >= WidePatternHeaders;
    const uint32_t fixedBytes = wideHeader ? 9 : 8;
    for (uint32_t p = 0; p < stored; p++) {
        uint64_t start = source.pos;
        XmPatternHeader h;
        if (!readPatternHeader(source, h, wideHeader)) return false;
        uint64_t dataStart = start + (h.headerSize > fixedBytes ? h.headerSize : fixedBytes);
        uint64_t dataEnd = dataStart + h.packedSize;
        uint32_t rows = h.rows > MaxRows ? MaxRows : h.rows;
        song.patternRows[p] = static_cast<uint16_t>(rows);

        size_t cellBytes = static_cast<size_t>(rows) * channels * 5;
        uint8_t* cells = static_cast<uint8_t*>(calloc(cellBytes ? cellBytes : 1, 1));
        if (cells == nullptr) return false;
        sourceMoveTo(source, dataStart);
        // A cell that starts before the packed size ends is read whole.
        if (h.packedSize != 0) {
            for (uint32_t r = 0; r < rows && source.pos < dataEnd; r++)
                for (uint32_t c = 0; c < channels && source.pos < dataEnd; c++)
                    readPackedCell(source, cells + 5 * (static_cast<size_t>(c) * rows + r));
        }
        bool ok = ConvertTrackerPattern(builder, song, song.tracks + static_cast<size_t>(p) * channels, cells,
                                        static_cast<int32_t>(rows));
        free(cells);
        if (!ok) return false;
        sourceMoveTo(source, dataEnd);
    }
    if (extraPattern &&
        !MakeEmptyTracks(builder, song.tracks + static_cast<size_t>(stored) * channels, static_cast<int32_t>(channels)))
        return false;
    return true;
}

bool detectXm(const Source& source) { return sourceMatches(source, 0, "Extended Module: "); }

// An OggMod (an XM whose samples are Ogg Vorbis streams, each after a 32-bit
// length) is not taken as PCM, which would play as noise: the programs decode such
// samples before the module reaches the engine.
bool holdsOggSamples(const Song& song, const Source& source) {
    for (int32_t i = 0; i < song.sampleCount; i++) {
        const Sample& s = song.samples[i];
        if (s.length > 0 &&
            (sourceMatches(source, s.dataOffset + 4, "OggS") || sourceMatches(source, s.dataOffset, "OggS")))
            return true;
    }
    return false;
}

bool loadXm(Song& song, Source& source, TrackBuilder& builder) {
    XmHeader h;
    readHeader(source, h);
    song.name = MakeName(h.title, sizeof h.title);
    const uint32_t stored = h.patternCount;
    song.orderCount = h.orderCount;
    song.channelCount = h.channelCount;
    song.patternCount = static_cast<int32_t>(stored);
    song.instrumentCount = h.instrumentCount;
    song.initialSpeed = h.initialSpeed;
    song.initialTempo = h.initialTempo;
    // The tempo command reaches 255 at most; a header tempo beyond it is broken and
    // would make a tick shorter than one output frame.
    if (song.initialTempo > MaxTempo) song.initialTempo = MaxTempo;
    if (song.orderCount == 0 && stored != 0) song.orderCount = 1;
    if (song.channelCount == 0 || song.orderCount == 0 || song.orderCount > 256) return false;
    if (song.channelCount > MaxChannels) return false;

    if (h.restartOrder < static_cast<uint32_t>(song.orderCount)) song.restartOrder = h.restartOrder;
    song.flags = JumpClearsBreakRow | EnvelopeSilenceAtTick | SpeedZeroKeepsSpeed | K00NoteIsKeyOff |
                 ((h.flags & FlagLinearSlides) ? static_cast<uint32_t>(LinearSlides) : 0u);
    if (memcmp(h.trackerName, Ft2TrackerName, sizeof h.trackerName) == 0 || song.channelCount > 32)
        song.flags |= Ft2Quirks;

    memcpy(song.orders, h.orders, sizeof h.orders);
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
    sourceMoveTo(source, HeaderSizeOffset + static_cast<uint64_t>(h.headerSize));

    const bool patternsFirst = h.version >= PatternsFirst;
    if (patternsFirst && !readPatterns(source, song, builder, stored, h.version, extraPattern)) return false;
    if (!prescanInstruments(source, song, patternsFirst)) return false;
    uint64_t dataOffset = 0;
    readInstruments(source, song, patternsFirst, dataOffset);
    if (!patternsFirst) {
        if (!readPatterns(source, song, builder, stored, h.version, extraPattern)) return false;
        placeSampleDataAfter(song, source.pos);
    }
    return !holdsOggSamples(song, source);
}

}  // namespace

const FormatLoader XmFormat = {"XM", detectXm, loadXm};

}  // namespace engine
