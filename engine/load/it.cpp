// IT loader: header and channel map, instruments with envelopes and key maps,
// samples, packed patterns and the embedded filter macros.
//
// After the module header come the order list and the offset tables of the
// instruments, samples and patterns (32 bits each); then, when the header says
// so, the edit history and the MIDI macros. Everything else lies wherever the
// offsets say. Numbers are little-endian.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/load/cells.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"
#include "engine/records/track.h"

namespace engine {

namespace {

constexpr int32_t SourceChannels = 64;
constexpr int32_t MaxRows = 256;
constexpr uint32_t MaxOrders = 256;

// The module header, 0xC0 bytes.
struct ItHeader {
    uint8_t id[4];  // "IMPM"
    uint8_t title[26];
    uint16_t highlight;                     // 0x1E
    uint16_t orderCount;                    // 0x20: untrimmed
    uint16_t instrumentCount;               // 0x22: also counted in sample mode
    uint16_t sampleCount;                   // 0x24
    uint16_t patternCount;                  // 0x26
    uint16_t createdWith;                   // 0x28
    uint16_t compatibleVersion;             // 0x2A: below 0x200 the old instrument layout
    uint16_t flags;                         // 0x2C: see below
    uint16_t special;                       // 0x2E: bit 0x08 the MIDI macros follow
    uint8_t globalVolume;                   // 0x30: 0..128
    uint8_t mixVolume;                      // 0x31
    uint8_t initialSpeed;                   // 0x32: 0 means 6
    uint8_t initialTempo;                   // 0x33: 0 means 125
    uint8_t separation;                     // 0x34: 0..128
    uint8_t pitchWheelDepth;                // 0x35
    uint16_t messageLength;                 // 0x36
    uint32_t messageOffset;                 // 0x38
    uint32_t reserved;                      // 0x3C
    uint8_t channelPan[SourceChannels];     // 0x40: 0..64, 100 surround, bit 7 disabled
    uint8_t channelVolume[SourceChannels];  // 0x80: 0..64
};
constexpr uint32_t HeaderSize = 0xC0;
constexpr uint16_t FlagInstruments = 0x04;
constexpr uint16_t FlagLinearSlides = 0x08;
constexpr uint16_t FlagOldEffects = 0x10;
constexpr uint16_t FlagSeparatePortaMemory = 0x20;
constexpr uint16_t FlagExtendedFilterRange = 0x1000;
constexpr uint16_t SpecialMacros = 0x08;
constexpr uint16_t NewInstrumentVersion = 0x200;
constexpr uint8_t ChannelDisabled = 0x80;
constexpr uint8_t SurroundPan = 100;

// An envelope of the new instrument layout, 82 bytes.
struct ItEnvelope {
    uint8_t flags;  // 1 on, 2 loop, 4 sustain loop, 8 carry, 0x80 filter (pitch envelope)
    uint8_t pointCount;
    uint8_t loopStart;
    uint8_t loopEnd;
    uint8_t sustainStart;
    uint8_t sustainEnd;
    struct {
        int8_t value;
        uint16_t tick;
    } points[25];
    uint8_t reserved;
};

// An instrument of the new layout, 557 bytes read.
struct ItInstrument {
    uint8_t id[4];  // "IMPI"
    uint8_t fileName[12];
    uint8_t reserved;
    uint8_t newNoteAction;         // 0x11
    uint8_t duplicateCheckType;    // 0x12
    uint8_t duplicateCheckAction;  // 0x13
    uint16_t fadeout;              // 0x14: x 32
    int8_t pitchPanSeparation;     // 0x16
    uint8_t pitchPanCentre;        // 0x17
    uint8_t globalVolume;          // 0x18
    uint8_t defaultPan;            // 0x19: 0..64, else none
    uint8_t randomVolume;          // 0x1A
    uint8_t randomPan;             // 0x1B
    uint16_t trackerVersion;       // 0x1C
    uint8_t sampleCount;           // 0x1E
    uint8_t reserved2;
    uint8_t name[26];         // 0x20
    uint8_t filterCutoff;     // 0x3A: bit 7 set when given
    uint8_t filterResonance;  // 0x3B: bit 7 set when given
    uint8_t midiChannel;      // 0x3C: 1-based, 0 none
    uint8_t midiProgram;
    uint16_t midiBank;
    uint8_t keyMap[240];        // 0x40: (note, 1-based sample) per key
    ItEnvelope volumeEnvelope;  // 0x130
    ItEnvelope panEnvelope;     // 0x182
    ItEnvelope pitchEnvelope;   // 0x1D4
};
constexpr uint32_t NewInstrumentSize = 557;

// An instrument of the old layout, 554 bytes.
struct ItOldInstrument {
    uint8_t id[4];  // "IMPI"
    uint8_t fileName[12];
    uint8_t reserved;
    uint8_t envelopeFlags;  // 0x11: 1 on, 2 loop, 4 sustain loop
    uint8_t loopStart;      // 0x12
    uint8_t loopEnd;
    uint8_t sustainStart;
    uint8_t sustainEnd;
    uint8_t reserved2[2];
    uint16_t fadeout;         // 0x18: x 32
    uint8_t newNoteAction;    // 0x1A
    uint8_t duplicateCheck;   // 0x1B: on or off
    uint16_t trackerVersion;  // 0x1C
    uint8_t sampleCount;      // 0x1E
    uint8_t reserved3;
    uint8_t name[26];  // 0x20
    uint8_t reserved4[6];
    uint8_t keyMap[240];       // 0x40
    uint8_t volumeTable[200];  // 0x130
    uint8_t points[50];        // 0x1F8: (tick, value) pairs, tick 0xFF ends them
};
constexpr uint32_t OldInstrumentSize = 554;

// A sample header, 0x50 bytes.
struct ItSampleHeader {
    uint8_t id[4];  // "IMPS"
    uint8_t fileName[12];
    uint8_t reserved;
    uint8_t globalVolume;  // 0x11: 0..64
    uint8_t flags;         // 0x12: see below
    uint8_t volume;        // 0x13
    uint8_t name[26];
    uint8_t convert;        // 0x2E: bit 0 signed, bit 2 2.15 compression; 0xFF ADPCM
    uint8_t defaultPan;     // 0x2F: bit 7 set when given
    uint32_t length;        // 0x30: frames
    uint32_t loopStart;     // 0x34
    uint32_t loopEnd;       // 0x38
    uint32_t middleCRate;   // 0x3C
    uint32_t sustainStart;  // 0x40
    uint32_t sustainEnd;    // 0x44
    uint32_t dataOffset;    // 0x48
    uint8_t vibratoSpeed;   // 0x4C
    uint8_t vibratoDepth;
    uint8_t vibratoSweep;
    uint8_t vibratoType;
};
constexpr uint32_t SampleHeaderSize = 0x50;
constexpr uint8_t Sample16Bit = 0x02;
constexpr uint8_t SampleStereo = 0x04;
constexpr uint8_t SampleCompressed = 0x08;
constexpr uint8_t SampleLoop = 0x10;
constexpr uint8_t SampleSustainLoop = 0x20;
constexpr uint8_t SamplePingPong = 0x40;
constexpr uint8_t SamplePingPongSustain = 0x80;
constexpr uint8_t ConvertSigned = 0x01;
constexpr uint8_t ConvertDoubleDelta = 0x04;
constexpr uint8_t ConvertAdpcm = 0xFF;

// The MIDI macros: 9 global texts, 16 parametered and 128 fixed, 32 bytes each.
constexpr uint32_t MacroTextSize = 32;
constexpr uint32_t GlobalMacros = 9;

void readHeader(Source& source, ItHeader& h) {
    SourceRead(source, h.id, sizeof h.id);
    SourceRead(source, h.title, sizeof h.title);
    h.highlight = sourceReadLe16(source);
    h.orderCount = sourceReadLe16(source);
    h.instrumentCount = sourceReadLe16(source);
    h.sampleCount = sourceReadLe16(source);
    h.patternCount = sourceReadLe16(source);
    h.createdWith = sourceReadLe16(source);
    h.compatibleVersion = sourceReadLe16(source);
    h.flags = sourceReadLe16(source);
    h.special = sourceReadLe16(source);
    h.globalVolume = SourceReadByte(source);
    h.mixVolume = SourceReadByte(source);
    h.initialSpeed = SourceReadByte(source);
    h.initialTempo = SourceReadByte(source);
    h.separation = SourceReadByte(source);
    h.pitchWheelDepth = SourceReadByte(source);
    h.messageLength = sourceReadLe16(source);
    h.messageOffset = sourceReadLe32(source);
    h.reserved = sourceReadLe32(source);
    SourceRead(source, h.channelPan, sizeof h.channelPan);
    SourceRead(source, h.channelVolume, sizeof h.channelVolume);
}

void readEnvelope(Source& source, ItEnvelope& e) {
    e.flags = SourceReadByte(source);
    e.pointCount = SourceReadByte(source);
    e.loopStart = SourceReadByte(source);
    e.loopEnd = SourceReadByte(source);
    e.sustainStart = SourceReadByte(source);
    e.sustainEnd = SourceReadByte(source);
    for (auto& point : e.points) {
        point.value = static_cast<int8_t>(SourceReadByte(source));
        point.tick = sourceReadLe16(source);
    }
    e.reserved = SourceReadByte(source);
}

void readInstrument(Source& source, ItInstrument& h) {
    SourceRead(source, h.id, sizeof h.id);
    SourceRead(source, h.fileName, sizeof h.fileName);
    h.reserved = SourceReadByte(source);
    h.newNoteAction = SourceReadByte(source);
    h.duplicateCheckType = SourceReadByte(source);
    h.duplicateCheckAction = SourceReadByte(source);
    h.fadeout = sourceReadLe16(source);
    h.pitchPanSeparation = static_cast<int8_t>(SourceReadByte(source));
    h.pitchPanCentre = SourceReadByte(source);
    h.globalVolume = SourceReadByte(source);
    h.defaultPan = SourceReadByte(source);
    h.randomVolume = SourceReadByte(source);
    h.randomPan = SourceReadByte(source);
    h.trackerVersion = sourceReadLe16(source);
    h.sampleCount = SourceReadByte(source);
    h.reserved2 = SourceReadByte(source);
    SourceRead(source, h.name, sizeof h.name);
    h.filterCutoff = SourceReadByte(source);
    h.filterResonance = SourceReadByte(source);
    h.midiChannel = SourceReadByte(source);
    h.midiProgram = SourceReadByte(source);
    h.midiBank = sourceReadLe16(source);
    SourceRead(source, h.keyMap, sizeof h.keyMap);
    readEnvelope(source, h.volumeEnvelope);
    readEnvelope(source, h.panEnvelope);
    readEnvelope(source, h.pitchEnvelope);
}

void readOldInstrument(Source& source, ItOldInstrument& h) {
    SourceRead(source, h.id, sizeof h.id);
    SourceRead(source, h.fileName, sizeof h.fileName);
    h.reserved = SourceReadByte(source);
    h.envelopeFlags = SourceReadByte(source);
    h.loopStart = SourceReadByte(source);
    h.loopEnd = SourceReadByte(source);
    h.sustainStart = SourceReadByte(source);
    h.sustainEnd = SourceReadByte(source);
    SourceRead(source, h.reserved2, sizeof h.reserved2);
    h.fadeout = sourceReadLe16(source);
    h.newNoteAction = SourceReadByte(source);
    h.duplicateCheck = SourceReadByte(source);
    h.trackerVersion = sourceReadLe16(source);
    h.sampleCount = SourceReadByte(source);
    h.reserved3 = SourceReadByte(source);
    SourceRead(source, h.name, sizeof h.name);
    SourceRead(source, h.reserved4, sizeof h.reserved4);
    SourceRead(source, h.keyMap, sizeof h.keyMap);
    SourceRead(source, h.volumeTable, sizeof h.volumeTable);
    SourceRead(source, h.points, sizeof h.points);
}

void readSampleHeader(Source& source, ItSampleHeader& h) {
    SourceRead(source, h.id, sizeof h.id);
    SourceRead(source, h.fileName, sizeof h.fileName);
    h.reserved = SourceReadByte(source);
    h.globalVolume = SourceReadByte(source);
    h.flags = SourceReadByte(source);
    h.volume = SourceReadByte(source);
    SourceRead(source, h.name, sizeof h.name);
    h.convert = SourceReadByte(source);
    h.defaultPan = SourceReadByte(source);
    h.length = sourceReadLe32(source);
    h.loopStart = sourceReadLe32(source);
    h.loopEnd = sourceReadLe32(source);
    h.middleCRate = sourceReadLe32(source);
    h.sustainStart = sourceReadLe32(source);
    h.sustainEnd = sourceReadLe32(source);
    h.dataOffset = sourceReadLe32(source);
    h.vibratoSpeed = SourceReadByte(source);
    h.vibratoDepth = SourceReadByte(source);
    h.vibratoSweep = SourceReadByte(source);
    h.vibratoType = SourceReadByte(source);
}

uint8_t pan4(uint32_t value) { return static_cast<uint8_t>(value * 4 > 255 ? 255 : value * 4); }

// Where the offset tables after the order list lie.
struct ItTables {
    uint64_t instruments;
    uint64_t samples;
    uint64_t patterns;
    uint64_t end;  // the edit history and the macros follow
};

ItTables offsetTables(const ItHeader& h) {
    ItTables t;
    t.instruments = HeaderSize + h.orderCount;
    t.samples = t.instruments + 4ull * h.instrumentCount;
    t.patterns = t.samples + 4ull * h.sampleCount;
    t.end = t.patterns + 4ull * h.patternCount;
    return t;
}

uint32_t offsetAt(const Source& source, uint64_t table, uint32_t index) {
    return sourcePeekLe32(source, table + 4ull * index);
}

// The rows of the packed pattern at an offset, and its row count (0 when the offset
// lies outside the module). The packed data runs to the module's end.
Source openPattern(const Source& source, uint32_t offset, uint32_t* rows) {
    *rows = 0;
    if (offset >= source.size) return sourceChunk(source, offset, 0);
    Source pattern = sourceFrom(source, offset);
    SourceSkip(pattern, 2);  // packed length
    *rows = sourceReadLe16(pattern);
    SourceSkip(pattern, 4);  // reserved
    return pattern;
}

// Marks the channels that carry an instrument or a command in any pattern; patterns
// with too many rows (or none) are marked as empty. The patterns of a module lie side
// by side in it, so together they never take more bytes than the module has: once
// the patterns read so far have taken twice that (many patterns pointing at the same
// long data), the remaining ones are empty, so that such a file cannot keep the
// loader busy for minutes.
void scanChannels(const Source& source, const ItHeader& h, const ItTables& tables, bool* used, bool* emptyPattern) {
    uint8_t mask[SourceChannels] = {};
    const uint64_t budget = 2ull * source.size + 0x10000;
    uint64_t spent = 0;
    for (uint32_t p = 0; p < h.patternCount; p++) {
        uint32_t offset = offsetAt(source, tables.patterns, p);
        if (offset == 0 || spent > budget) {
            emptyPattern[p] = true;
            continue;
        }
        uint32_t rows = 0;
        Source pattern = openPattern(source, offset, &rows);
        spent += 8;
        if (rows == 0 || rows > MaxRows) {
            emptyPattern[p] = true;
            continue;
        }
        for (uint32_t r = 0; r < rows; r++) {
            for (;;) {
                uint8_t b = SourceReadByte(pattern);  // 0 ends the row, and so does the end of the module
                if (b == 0) break;
                uint32_t c = static_cast<uint32_t>(b - 1) & 63;
                if (b & 0x80) mask[c] = SourceReadByte(pattern);
                uint8_t m = mask[c];
                if (m & 0x01) SourceSkip(pattern, 1);
                if (m & 0x02) SourceSkip(pattern, 1);
                if (m & 0x04) SourceSkip(pattern, 1);
                if (m & 0x08) SourceSkip(pattern, 2);
                if (m & 0x0A) used[c] = true;
            }
        }
        spent += pattern.pos;
    }
}

// What the packed entries of one source channel remember across patterns.
struct ChannelMemory {
    uint8_t mask;
    uint8_t note, instrument, volume, command, param;
};

// Unpacks one pattern into letter-style cells (rows x channelCount, channel-major).
void unpackPattern(Source& pattern, uint32_t rows, int32_t channelCount, const int32_t* map, const bool* disabled,
                   ChannelMemory* memory, uint8_t* cells) {
    memset(cells, 0xFF, static_cast<size_t>(rows) * channelCount * 5);
    for (uint32_t r = 0; r < rows; r++) {
        for (;;) {
            uint8_t b = SourceReadByte(pattern);
            if (b == 0) break;
            uint32_t c = static_cast<uint32_t>(b - 1) & 63;
            ChannelMemory& mem = memory[c];
            if (b & 0x80) mem.mask = SourceReadByte(pattern);
            uint8_t m = mem.mask;
            uint8_t* cell = map[c] >= 0 ? cells + (static_cast<size_t>(map[c]) * rows + r) * 5 : nullptr;
            bool keep = cell != nullptr && !disabled[c];
            if (m & 0x01) {
                uint8_t note = SourceReadByte(pattern);
                // 255 is note off, 254 note cut and every other value above B-9 a
                // note fade.
                if (note == 255)
                    note = 0xFD;
                else if (note >= 120 && note != 254)
                    note = 0xFC;
                if (keep) cell[0] = mem.note = note;
            }
            if (m & 0x02) {
                uint8_t instrument = SourceReadByte(pattern);
                if (keep) cell[1] = mem.instrument = instrument;
            }
            if (m & 0x04) {
                uint8_t volume = SourceReadByte(pattern);
                if (keep) cell[2] = mem.volume = volume;
            }
            if (m & 0x08) {
                mem.command = SourceReadByte(pattern);
                mem.param = SourceReadByte(pattern);
                if (cell != nullptr) {
                    cell[3] = mem.command;
                    cell[4] = mem.param;
                }
            }
            if (keep) {
                if (m & 0x10) cell[0] = mem.note;
                if (m & 0x20) cell[1] = mem.instrument;
                if (m & 0x40) cell[2] = mem.volume;
            }
            if ((m & 0x80) && cell != nullptr) {
                cell[3] = mem.command;
                cell[4] = mem.param;
            }
        }
    }
}

void readKeyMap(Instrument& ins, const uint8_t* table, int32_t sampleCount) {
    for (int k = 0; k < 120; k++) {
        uint8_t note = table[2 * k];
        uint8_t sample = table[2 * k + 1];
        ins.keyMap[k].note = note;
        ins.keyMap[k].sample = (sample == 0 || sample > sampleCount) ? 0xFFFF : static_cast<uint16_t>(sample - 1);
    }
}

uint8_t envelopeFlags(uint8_t itFlags) {
    uint8_t flags = 0;
    if (itFlags & 0x01) flags |= EnvEnabled;
    if (itFlags & 0x02) flags |= EnvLoop;
    if (itFlags & 0x04) flags |= EnvSustain;
    return flags;
}

void convertEnvelope(Envelope& env, const ItEnvelope& e) {
    env.envFlags = static_cast<uint8_t>(envelopeFlags(e.flags) | ((e.flags & 0x08) ? EnvCarry : 0));
    env.pointCount = e.pointCount > 25 ? 25 : e.pointCount;
    env.loopStart = e.loopStart;
    env.loopEnd = e.loopEnd;
    env.sustainStart = e.sustainStart;
    env.sustainEnd = e.sustainEnd;
    for (int i = 0; i < env.pointCount; i++) {
        env.points[i].value = static_cast<uint16_t>(static_cast<int16_t>(e.points[i].value));
        env.points[i].tick = e.points[i].tick;
    }
}

void convertOldInstrument(Instrument& ins, const ItOldInstrument& b, int32_t sampleCount) {
    ins.globalVolume = 128;
    readKeyMap(ins, b.keyMap, sampleCount);
    ins.newNoteAction = b.newNoteAction;
    ins.fadeout = static_cast<uint32_t>(b.fadeout) * 32;
    ins.duplicateCheckType = b.duplicateCheck;
    Envelope& env = ins.volumeEnvelope;
    env.envFlags = envelopeFlags(b.envelopeFlags);
    env.loopStart = b.loopStart;
    env.loopEnd = b.loopEnd;
    env.sustainStart = b.sustainStart;
    env.sustainEnd = b.sustainEnd;
    int n = 0;
    while (n < 25 && b.points[2 * n] != 0xFF) {
        env.points[n].tick = b.points[2 * n];
        env.points[n].value = b.points[2 * n + 1];
        n++;
    }
    env.pointCount = static_cast<uint8_t>(n);
}

void convertInstrument(Instrument& ins, const ItInstrument& b, int32_t sampleCount) {
    ins.defaultPan = b.defaultPan <= 64 ? pan4(b.defaultPan) : -1;
    ins.globalVolume = b.globalVolume;
    ins.filterCutoff = b.filterCutoff;
    ins.filterResonance = b.filterResonance;
    readKeyMap(ins, b.keyMap, sampleCount);
    ins.newNoteAction = b.newNoteAction;
    ins.fadeout = static_cast<uint32_t>(b.fadeout) * 32;
    ins.pitchPanSeparation = b.pitchPanSeparation;
    ins.pitchPanCentre = b.pitchPanCentre;
    ins.duplicateCheckType = b.duplicateCheckType;
    ins.duplicateCheckAction = b.duplicateCheckAction;
    ins.randomVolume = b.randomVolume;
    ins.randomPan = static_cast<uint32_t>(b.randomPan) * 4;
    convertEnvelope(ins.volumeEnvelope, b.volumeEnvelope);
    convertEnvelope(ins.panEnvelope, b.panEnvelope);
    convertEnvelope(ins.pitchEnvelope, b.pitchEnvelope);
    for (EnvelopePoint& point : ins.panEnvelope.points)
        point.value = static_cast<uint16_t>(static_cast<int16_t>(point.value) + 32);
    if (b.pitchEnvelope.flags & 0x80) ins.pitchEnvelope.envFlags |= EnvFilter;
    for (EnvelopePoint& point : ins.pitchEnvelope.points)
        point.value = static_cast<uint16_t>((static_cast<int16_t>(point.value) + 32) * 32);
    if (b.midiChannel != 0) ins.midiChannel = b.midiChannel - 1u;
}

// The middle-C rate as the song's pitch model wants it.
int32_t sampleFinetune(uint32_t rate, bool linear) {
    if (rate == 0) rate = 8363;  // no rate given: the standard one
    if (!linear) return clampFrames(rate);
    const float k1 = 1.0f / 8363.0f;
    float x = logf(static_cast<float>(rate) * k1) * 2215.9794921875f - 1408.0f;
    return static_cast<int32_t>(x >= 0 ? x + 0.55f : x - 0.55f);
}

void convertSample(Sample& s, const ItSampleHeader& b, bool linear) {
    s.vibratoType = b.vibratoType;
    s.vibratoSweep = b.vibratoSweep;
    s.vibratoDepth = b.vibratoDepth;
    s.vibratoSpeed = b.vibratoSpeed;
    s.globalVolume = b.globalVolume > 64 ? 64 : b.globalVolume;
    s.volume = b.volume;
    s.length = clampFrames(b.length);
    s.loopStart = clampFrames(b.loopStart);
    s.loopEnd = clampFrames(b.loopEnd);
    s.sustainStart = clampFrames(b.sustainStart);
    s.sustainEnd = clampFrames(b.sustainEnd);
    s.dataOffset = b.dataOffset;
    s.finetune = sampleFinetune(b.middleCRate, linear);
    s.pan = (b.defaultPan & 0x80) ? pan4(b.defaultPan & 0x7F) : -1;
    uint32_t flags = 0;
    if (b.convert == ConvertAdpcm) {
        flags |= Adpcm4;
    } else {
        if (b.flags & SampleCompressed) flags |= ItCompressed;
        if (b.convert & ConvertDoubleDelta) flags |= ItCompressed215;
    }
    if (b.flags & Sample16Bit) flags |= Bits16;
    if (!(b.convert & ConvertSigned)) flags |= Unsigned;
    if (b.flags & SampleStereo) flags |= Stereo;
    if (s.loopEnd > s.length) s.loopEnd = s.length;
    if (s.sustainEnd > s.length) s.sustainEnd = s.length;
    if ((b.flags & SampleLoop) && s.loopEnd > s.loopStart) {
        flags |= Loop;
        if (b.flags & SamplePingPong) flags |= PingPongLoop;
    }
    if ((b.flags & SampleSustainLoop) && s.sustainEnd > s.sustainStart) {
        flags |= SustainLoop;
        if (b.flags & SamplePingPongSustain) flags |= PingPongSustain;
    }
    s.sampleFlags = flags;
}

// The frames a sample's data can yield at most, from the bytes after its offset.
uint64_t framesAtMost(const Source& source, const Sample& s) {
    uint64_t bytes = s.dataOffset < source.size ? source.size - s.dataOffset : 0;
    uint64_t frames = bytes;
    if (s.sampleFlags & Adpcm4) {
        frames = bytes > 16 ? (bytes - 16) * 2 : 0;
    } else if (s.sampleFlags & ItCompressed) {
        frames = bytes * 8;
    } else if (s.sampleFlags & Bits16) {
        frames = (bytes + 1) / 2;
    }
    uint64_t length = static_cast<uint64_t>(s.length);
    return (length < frames ? length : frames) * ((s.sampleFlags & Stereo) ? 2 : 1);
}

// Sample data never overlaps in a real module, so all samples together decode to a
// few times the module's size at most. Samples beyond that (many headers pointing at
// the same long data) are dropped rather than filling all memory.
void limitSampleData(const Source& source, Song& song) {
    uint64_t budget = 8ull * source.size + 0x100000;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        Sample& s = song.samples[i];
        uint64_t frames = framesAtMost(source, s);
        if (frames > budget) {
            s.length = 0;
        } else {
            budget -= frames;
        }
    }
}

// A macro text as a NUL-terminated string.
void readMacroText(Source& source, char* text) {
    SourceRead(source, text, MacroTextSize);
    text[MacroTextSize] = 0;
}

// The filter macros the song brings after its edit history, when it brings them.
void readMacros(const Source& module, Song& song, const ItHeader& h, const ItTables& tables) {
    if (tables.end >= module.size) return;
    Source source = sourceFrom(module, tables.end);
    uint32_t history = sourceReadLe16(source);
    SourceSkip(source, history * 8);
    if (!(h.special & SpecialMacros)) return;
    char text[MacroTextSize + 1];
    SourceSkip(source, GlobalMacros * MacroTextSize);
    for (int i = 0; i < 16; i++) {
        readMacroText(source, text);
        song.filterMacroKind[i] = 0;
        if (strncmp(text, "F0F0", 4) == 0 && text[4] != 0)
            song.filterMacroKind[i] = static_cast<uint8_t>(1 + strtol(text + 4, nullptr, 16));
    }
    for (int j = 0; j < 128; j++) {
        readMacroText(source, text);
        song.filterMacros[j] = 0;
        if (strncmp(text, "F0F0", 4) != 0 || text[4] != '0' || text[5] < '0' || text[5] > '2' || text[6] == 0) continue;
        uint16_t kind = static_cast<uint16_t>(text[5] - '0');
        long value = strtol(text + 6, nullptr, 16);
        if (value >= 0 && value < 0x80) song.filterMacros[j] = static_cast<uint16_t>(((kind + 1) << 8) | value);
    }
}

constexpr uint16_t LoopHoldsJumpVersion = 0x0217;

// Song fields from the header.
void readSongHeader(Song& song, const ItHeader& h) {
    song.name = MakeName(h.title, sizeof h.title);
    song.patternCount = h.patternCount;
    song.initialSpeed = h.initialSpeed ? h.initialSpeed : 6;
    song.initialTempo = h.initialTempo ? h.initialTempo : 125;
    song.globalVolume = h.globalVolume > 128 ? 128 : h.globalVolume;
    song.stereoSeparation = h.separation > 128 ? 128 : h.separation;
    song.sampleCount = h.sampleCount;
    const bool instruments = (h.flags & FlagInstruments) != 0;
    song.instrumentCount = instruments ? h.instrumentCount : h.sampleCount;
    uint32_t flags = ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules;
    if (h.flags & FlagLinearSlides) flags |= LinearSlides;
    if (!(h.flags & FlagOldEffects)) flags |= ItNewEffects;
    if (!(h.flags & FlagSeparatePortaMemory)) flags |= SharedPortaMemory;
    if (h.flags & FlagExtendedFilterRange) flags |= ExtendedFilterRange;
    if (instruments) flags |= InstrumentMode;
    // Trackers from 2.17 on play a pattern loop through before a jump or break
    // on its row; the older ones let a later channel's jump cut the loop short.
    if (h.createdWith >= LoopHoldsJumpVersion) flags |= LoopHoldsJump;
    song.flags = flags;
    const uint8_t m = h.mixVolume;
    song.mixVolume = m < 52 ? m - 52 : static_cast<int32_t>(logf(static_cast<float>(m - 51)) * 6.451612949371338f);
}

// The order list without its trailing entries that name no pattern; false when
// nothing is left.
bool readOrders(Source& source, Song& song, const ItHeader& h) {
    uint8_t orders[MaxOrders];
    SourceRead(source, orders, h.orderCount);
    uint32_t kept = h.orderCount;
    while (kept > 0 && orders[kept - 1] >= h.patternCount) kept--;
    if (kept == 0) return false;
    memcpy(song.orders, orders, kept);
    song.orderCount = static_cast<int32_t>(kept);
    return true;
}

// A song whose patterns carry no instrument and no command (or no data at all)
// still plays its rows: it keeps the first channel, silent. A file cut short
// before the end of its offset tables is no such song (false).
bool keepFirstChannel(const Source& source, const ItTables& tables, bool* used) {
    for (int32_t c = 0; c < SourceChannels; c++)
        if (used[c]) return true;
    if (tables.end > source.size) return false;
    used[0] = true;
    return true;
}

// The channels that carry data, numbered densely, with their volumes and pannings;
// returns the channel count.
int32_t mapChannels(Song& song, const ItHeader& h, const bool* used, int32_t* map, bool* disabled) {
    int32_t channels = 0;
    for (int32_t c = 0; c < SourceChannels; c++) {
        disabled[c] = !used[c] || (h.channelPan[c] & ChannelDisabled);
        map[c] = -1;
        if (!used[c]) continue;
        map[c] = channels;
        song.channelVolume[channels] = h.channelVolume[c] > 64 ? 64 : h.channelVolume[c];
        song.channelPan[channels] = h.channelPan[c] == SurroundPan ? 0x7F : pan4(h.channelPan[c]);
        channels++;
    }
    return channels;
}

void readInstruments(const Source& source, Song& song, const ItHeader& h, const ItTables& tables) {
    const bool old = h.compatibleVersion < NewInstrumentVersion;
    for (int32_t i = 0; i < song.instrumentCount; i++) {
        Instrument& ins = song.instruments[i];
        memset(&ins, 0, sizeof ins);
        ins.defaultPan = -1;
        const uint32_t offset = offsetAt(source, tables.instruments, static_cast<uint32_t>(i));
        Source header = sourceChunk(source, offset, old ? OldInstrumentSize : NewInstrumentSize);
        if (old) {
            ItOldInstrument b;
            readOldInstrument(header, b);
            convertOldInstrument(ins, b, song.sampleCount);
            copyName(ins.name, b.name, sizeof b.name);
        } else {
            ItInstrument b;
            readInstrument(header, b);
            convertInstrument(ins, b, song.sampleCount);
            copyName(ins.name, b.name, sizeof b.name);
        }
    }
}

void readSamples(const Source& source, Song& song, const ItTables& tables) {
    const bool linear = (song.flags & LinearSlides) != 0;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        // In sample mode every sample is its own instrument, playing each note as it is.
        if (!(song.flags & InstrumentMode))
            for (int k = 0; k < 120; k++) song.instruments[i].keyMap[k].note = static_cast<uint16_t>(k);
        ItSampleHeader b;
        Source header =
            sourceChunk(source, offsetAt(source, tables.samples, static_cast<uint32_t>(i)), SampleHeaderSize);
        readSampleHeader(header, b);
        convertSample(song.samples[i], b, linear);
        copyName(song.samples[i].name, b.name, sizeof b.name);
    }
    limitSampleData(source, song);
}

bool readPatterns(const Source& source, Song& song, TrackBuilder& builder, const ItTables& tables, const int32_t* map,
                  const bool* disabled, const bool* emptyPattern) {
    const int32_t channels = song.channelCount;
    uint8_t* cells = static_cast<uint8_t*>(malloc(static_cast<size_t>(MaxRows) * channels * 5));
    bool ok = cells != nullptr;
    ChannelMemory memory[SourceChannels];
    memset(memory, 0, sizeof memory);
    for (ChannelMemory& mem : memory) mem.note = mem.instrument = mem.volume = mem.command = 0xFF;
    for (int32_t p = 0; ok && p < song.patternCount; p++) {
        uint8_t** destination = song.tracks + static_cast<size_t>(p) * channels;
        if (emptyPattern[p]) {
            ok = MakeEmptyTracks(builder, destination, channels);
            continue;
        }
        uint32_t rows = 0;
        Source pattern = openPattern(source, offsetAt(source, tables.patterns, static_cast<uint32_t>(p)), &rows);
        song.patternRows[p] = static_cast<uint16_t>(rows);
        unpackPattern(pattern, rows, channels, map, disabled, memory, cells);
        ok = ConvertLetterPattern(builder, destination, cells, static_cast<int32_t>(rows), channels);
    }
    free(cells);
    return ok;
}

// The song message: its lines end in carriage returns in the file, in '\n' here.
void readMessage(const Source& source, Song& song, const ItHeader& h) {
    constexpr uint16_t SpecialMessage = 0x01;
    if (!(h.special & SpecialMessage) || h.messageLength == 0) return;
    Source text = sourceChunk(source, h.messageOffset, h.messageLength);
    char* message = static_cast<char*>(calloc(h.messageLength + 2u, 1));
    if (message == nullptr) return;
    const uint32_t n = SourceRead(text, message, h.messageLength);
    uint32_t end = 0;
    for (uint32_t i = 0; i < n && message[i] != 0; ++i, ++end)
        if (message[i] == '\r') message[i] = '\n';
    message[end] = 0;
    if (end == 0) {
        free(message);
        return;
    }
    if (message[end - 1] != '\n') message[end] = '\n';
    song.message = message;
}

bool detectIt(const Source& source) { return sourceMatches(source, 0, "IMPM"); }

bool loadIt(Song& song, Source& source, TrackBuilder& builder) {
    ItHeader h;
    readHeader(source, h);
    readSongHeader(song, h);
    readMessage(source, song, h);
    if (h.orderCount > MaxOrders) return false;
    if (!readOrders(source, song, h)) return false;
    const ItTables tables = offsetTables(h);

    bool used[SourceChannels] = {};
    bool* emptyPattern = static_cast<bool*>(calloc(h.patternCount, sizeof(bool)));
    if (emptyPattern == nullptr) return false;
    scanChannels(source, h, tables, used, emptyPattern);
    int32_t map[SourceChannels];
    bool disabled[SourceChannels];
    song.channelCount = keepFirstChannel(source, tables, used) ? mapChannels(song, h, used, map, disabled) : 0;

    bool ok = song.channelCount > 0 && AllocatePatternTables(song) && AllocateInstruments(song);
    if (ok && (song.flags & InstrumentMode)) readInstruments(source, song, h, tables);
    if (ok) readSamples(source, song, tables);
    if (ok) ok = readPatterns(source, song, builder, tables, map, disabled, emptyPattern);
    free(emptyPattern);
    if (!ok) return false;

    // Filter macros: cutoff on SF0 and resonance 0..120 on Z80..Z8F unless the file
    // brings its own set.
    song.filterMacroKind[0] = 1;
    for (int i = 0; i < 16; i++) song.filterMacros[i] = static_cast<uint16_t>(0x200 + 8 * i);
    readMacros(source, song, h, tables);
    return true;
}

}  // namespace

const FormatLoader ItFormat = {"IT", detectIt, loadIt};

}  // namespace engine
