// S3M loader: Scream Tracker 3 modules ("SCRM" at offset 44). Only the channels that
// carry data are kept, renumbered densely; only PCM sample instruments are kept.
//
// After the header come the order list, the parapointers (offset / 16) of the
// instruments and of the patterns, and the optional channel pannings. Instruments
// and packed patterns lie wherever their parapointers say. Numbers are little-endian.
#include <cstdlib>
#include <cstring>

#include "engine/load/cells.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"

namespace engine {

namespace {

constexpr int32_t SourceChannels = 32;
constexpr int32_t Rows = 64;
constexpr uint32_t MaxOrders = 256;

// The module header, 0x60 bytes.
struct S3mHeader {
    uint8_t title[28];
    uint8_t marker;    // 0x1C: 0x1A
    uint8_t fileType;  // 0x1D: 16
    uint8_t reserved[2];
    uint16_t orderCount;       // 0x20
    uint16_t instrumentCount;  // 0x22
    uint16_t patternCount;     // 0x24
    uint16_t flags;            // 0x26: 0x10 Amiga limits, 0x40 fast volume slides
    uint16_t trackerVersion;   // 0x28: 0x1300 slides fast too
    uint16_t sampleFormat;     // 0x2A: 1 signed, 2 unsigned
    uint8_t id[4];             // 0x2C: "SCRM"
    uint8_t globalVolume;      // 0x30
    uint8_t initialSpeed;      // 0x31
    uint8_t initialTempo;      // 0x32
    uint8_t masterVolume;      // 0x33: bit 7 stereo
    uint8_t clickRemoval;      // 0x34
    uint8_t panTable;          // 0x35: 0xFC when channel pannings follow the parapointers
    uint8_t reserved2[8];
    uint16_t special;                  // 0x3E
    uint8_t settings[SourceChannels];  // 0x40: see below
};
constexpr uint32_t HeaderSize = 0x60;
constexpr uint16_t FlagAmigaLimits = 0x10;
constexpr uint16_t FlagFastSlides = 0x40;
constexpr uint16_t FastSlidingVersion = 0x1300;
// The tracker version's top nibble names the tracker that wrote the file; 3 is
// Impulse Tracker.
constexpr uint16_t TrackerMask = 0xF000;
constexpr uint16_t ImpulseTracker = 0x3000;
constexpr uint16_t UnsignedSamples = 2;
constexpr uint8_t StereoMaster = 0x80;
constexpr uint8_t PanTableFollows = 0xFC;

// Channel settings: below 16 a PCM channel (0..7 left, 8..15 right), 0xFF unused,
// anything else a disabled channel whose commands still play.
constexpr uint8_t FirstDisabledSetting = 16;
constexpr uint8_t FirstRightSetting = 8;
constexpr uint8_t UnusedSetting = 0xFF;
// A stored channel panning: bit 5 says it is given, the low nibble gives it.
constexpr uint8_t PanGiven = 0x20;

// An instrument header, 80 bytes at its parapointer.
struct S3mSampleHeader {
    uint8_t type;  // 1 PCM sample, 2.. AdLib
    uint8_t fileName[12];
    uint8_t dataHigh;    // 0x0D: high byte of the data parapointer
    uint16_t dataLow;    // 0x0E: its low 16 bits
    uint32_t length;     // 0x10: frames
    uint32_t loopStart;  // 0x14
    uint32_t loopEnd;    // 0x18
    uint8_t volume;      // 0x1C
    uint8_t reserved;
    uint8_t packing;       // 0x1E: 4 = ADPCM
    uint8_t flags;         // 0x1F: 1 loop, 2 stereo, 4 16-bit
    uint32_t middleCRate;  // 0x20
    uint8_t reserved2[12];
    uint8_t name[28];  // 0x30
    uint8_t id[4];     // 0x4C: "SCRS" for PCM samples
};
constexpr uint32_t SampleHeaderSize = 80;
constexpr uint8_t PackingAdpcm = 4;
constexpr uint8_t SampleLoop = 1;
constexpr uint8_t SampleStereo = 2;
constexpr uint8_t Sample16Bit = 4;

// Entry byte of a packed pattern.
constexpr uint8_t EntryChannel = 0x1F;
constexpr uint8_t EntryNote = 0x20;
constexpr uint8_t EntryVolume = 0x40;
constexpr uint8_t EntryCommand = 0x80;

// No real pattern needs more than 64 rows of one entry for each of 32 channels
// (6 bytes at most) and a row end, after its 2-byte length. Bytes beyond that are
// never looked at, so a hostile file cannot make one pattern cost more.
constexpr uint32_t PatternLimit = 2 + Rows * (1 + SourceChannels * 6);

void readHeader(Source& source, S3mHeader& h) {
    SourceRead(source, h.title, sizeof h.title);
    h.marker = SourceReadByte(source);
    h.fileType = SourceReadByte(source);
    SourceRead(source, h.reserved, sizeof h.reserved);
    h.orderCount = sourceReadLe16(source);
    h.instrumentCount = sourceReadLe16(source);
    h.patternCount = sourceReadLe16(source);
    h.flags = sourceReadLe16(source);
    h.trackerVersion = sourceReadLe16(source);
    h.sampleFormat = sourceReadLe16(source);
    SourceRead(source, h.id, sizeof h.id);
    h.globalVolume = SourceReadByte(source);
    h.initialSpeed = SourceReadByte(source);
    h.initialTempo = SourceReadByte(source);
    h.masterVolume = SourceReadByte(source);
    h.clickRemoval = SourceReadByte(source);
    h.panTable = SourceReadByte(source);
    SourceRead(source, h.reserved2, sizeof h.reserved2);
    h.special = sourceReadLe16(source);
    SourceRead(source, h.settings, sizeof h.settings);
}

void readSampleHeader(Source& source, S3mSampleHeader& h) {
    h.type = SourceReadByte(source);
    SourceRead(source, h.fileName, sizeof h.fileName);
    h.dataHigh = SourceReadByte(source);
    h.dataLow = sourceReadLe16(source);
    h.length = sourceReadLe32(source);
    h.loopStart = sourceReadLe32(source);
    h.loopEnd = sourceReadLe32(source);
    h.volume = SourceReadByte(source);
    h.reserved = SourceReadByte(source);
    h.packing = SourceReadByte(source);
    h.flags = SourceReadByte(source);
    h.middleCRate = sourceReadLe32(source);
    SourceRead(source, h.reserved2, sizeof h.reserved2);
    SourceRead(source, h.name, sizeof h.name);
    SourceRead(source, h.id, sizeof h.id);
}

// The packed rows of the pattern at a parapointer, after its 2-byte length (which
// is not needed), as far as a real pattern can reach. Bytes beyond that or beyond
// the module read as zero, which ends rows.
Source packedPattern(const Source& source, uint32_t paraPointer) {
    return sourceChunk(source, paraPointer * 16ull + 2, PatternLimit - 2);
}

uint32_t partBytes(uint8_t what) {
    return ((what & EntryNote) ? 2u : 0u) + ((what & EntryVolume) ? 1u : 0u) + ((what & EntryCommand) ? 2u : 0u);
}

// Marks in used[] the source channels for which the pattern carries a note or
// instrument on an enabled channel, or a command on a channel that is not unused.
void scanChannelUse(Source& pattern, const uint8_t* settings, bool* used) {
    for (int32_t row = 0; row < Rows; row++) {
        for (uint8_t what = SourceReadByte(pattern); what != 0; what = SourceReadByte(pattern)) {
            uint8_t setting = settings[what & EntryChannel];
            if ((what & EntryNote) && setting < FirstDisabledSetting) used[what & EntryChannel] = true;
            if ((what & EntryCommand) && setting != UnusedSetting) used[what & EntryChannel] = true;
            SourceSkip(pattern, partBytes(what));
        }
    }
}

// Unpacks one pattern into letter-style cells (channel-major, 0xFF = empty) of the
// mapped channels.
void unpackPattern(Source& pattern, const uint8_t* settings, const int32_t* map, uint8_t* cells) {
    for (int32_t row = 0; row < Rows; row++) {
        for (uint8_t what = SourceReadByte(pattern); what != 0; what = SourceReadByte(pattern)) {
            int32_t channel = what & EntryChannel;
            if (map[channel] < 0) {
                SourceSkip(pattern, partBytes(what));
                continue;
            }
            uint8_t* cell = cells + 5 * (map[channel] * Rows + row);
            bool enabled = settings[channel] < FirstDisabledSetting;
            if (what & EntryNote) {
                uint8_t note = SourceReadByte(pattern);
                uint8_t instrument = SourceReadByte(pattern);
                if (enabled) {
                    // Octave in the high nibble, semitone in the low one.
                    cell[0] = note < 0xFE ? static_cast<uint8_t>((note >> 4) * 12 + (note & 0x0F)) : note;
                    cell[1] = instrument;
                }
            }
            if (what & EntryVolume) {
                uint8_t volume = SourceReadByte(pattern);
                if (enabled) cell[2] = volume;
            }
            if (what & EntryCommand) {
                cell[3] = SourceReadByte(pattern);
                cell[4] = SourceReadByte(pattern);
            }
        }
    }
}

void loadSample(const Source& source, Sample& s, uint32_t paraPointer, bool unsignedData) {
    S3mSampleHeader h;
    Source header = sourceChunk(source, paraPointer * 16ull, SampleHeaderSize);
    readSampleHeader(header, h);
    copyName(s.name, h.name, sizeof h.name);
    s.pan = -1;
    uint32_t offset = ((static_cast<uint32_t>(h.dataHigh) << 16) | h.dataLow) * 16u;
    if (offset == 0 || memcmp(h.id, "SCRS", 4) != 0) return;  // no PCM data (AdLib or empty)
    s.dataOffset = offset;
    s.finetune = clampFrames(h.middleCRate);
    s.length = clampFrames(h.length);
    if (s.length == 2) s.length = 0;
    s.volume = h.volume;
    s.loopStart = clampFrames(h.loopStart);
    s.loopEnd = clampFrames(h.loopEnd);
    if (h.flags & SampleStereo) s.sampleFlags |= Stereo;
    if (h.flags & Sample16Bit) s.sampleFlags |= Bits16;
    if (h.packing == PackingAdpcm)
        s.sampleFlags |= Adpcm4;
    else if (unsignedData)
        s.sampleFlags |= Unsigned;
    if (s.loopEnd > s.length) s.loopEnd = s.length;
    if ((h.flags & SampleLoop) && s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
}

// Where the tables after the order list lie.
struct S3mTables {
    uint64_t instruments;  // parapointers of the instruments
    uint64_t patterns;     // parapointers of the patterns
    uint64_t pans;         // channel pannings
};

uint32_t pointerAt(const Source& source, uint64_t table, uint32_t index) {
    return sourcePeekLe16(source, table + 2ull * index);
}

// The channels that carry data, numbered densely, and their pannings; returns the
// channel count. Patterns that share a parapointer are scanned once.
int32_t mapChannels(const Source& source, Song& song, const S3mHeader& h, const S3mTables& tables, int32_t* map) {
    bool used[SourceChannels] = {};
    uint8_t scanned[0x10000 / 8] = {};
    for (uint32_t p = 0; p < h.patternCount; p++) {
        uint32_t pointer = pointerAt(source, tables.patterns, p);
        if (pointer == 0 || (scanned[pointer >> 3] & (1u << (pointer & 7)))) continue;
        scanned[pointer >> 3] |= static_cast<uint8_t>(1u << (pointer & 7));
        Source pattern = packedPattern(source, pointer);
        scanChannelUse(pattern, h.settings, used);
    }
    // A song whose patterns carry nothing playable still plays its rows: it keeps
    // the first channel, silent. A file cut short before the end of its pointer
    // tables is no such song.
    bool anyUsed = false;
    for (bool u : used) anyUsed = anyUsed || u;
    if (!anyUsed) {
        if (tables.pans > source.size) return 0;
        used[0] = true;
    }
    const bool stereo = (h.masterVolume & StereoMaster) != 0;
    const bool panTable = h.panTable == PanTableFollows;
    int32_t channels = 0;
    for (int32_t c = 0; c < SourceChannels; c++) {
        map[c] = -1;
        if (!used[c]) continue;
        map[c] = channels;
        uint8_t pan = 0x80;
        uint8_t stored = sourcePeek(source, tables.pans + static_cast<uint32_t>(c));
        if (panTable && (stored & PanGiven))
            pan = static_cast<uint8_t>((stored & 0x0F) * 0x11);
        else if (stereo)
            pan = h.settings[c] < FirstRightSetting ? 0x33 : 0xCC;
        song.channelPan[channels++] = pan;
    }
    return channels;
}

// Every pattern into tracks; patterns that share a parapointer are unpacked once.
bool readPatterns(const Source& source, Song& song, TrackBuilder& builder, const S3mHeader& h, const S3mTables& tables,
                  const int32_t* map) {
    const int32_t channels = song.channelCount;
    uint32_t cellBytes = 5u * Rows * static_cast<uint32_t>(channels);
    uint8_t* cells = static_cast<uint8_t*>(malloc(cellBytes));
    bool ok = cells != nullptr;
    uint32_t unpacked = 0x10000;  // parapointer of what the cells hold (none yet)
    for (uint32_t p = 0; p < h.patternCount && ok; p++) {
        uint32_t pointer = pointerAt(source, tables.patterns, p);
        if (pointer != unpacked) {
            memset(cells, 0xFF, cellBytes);
            if (pointer != 0) {
                Source pattern = packedPattern(source, pointer);
                unpackPattern(pattern, h.settings, map, cells);
            }
            unpacked = pointer;
        }
        ok = ConvertLetterPattern(builder, song.tracks + p * static_cast<uint32_t>(channels), cells, Rows, channels);
    }
    free(cells);
    return ok;
}

bool detectS3m(const Source& source) {
    if (!sourceMatches(source, 44, "SCRM")) return false;
    for (uint32_t c = 0; c < SourceChannels; c++)
        if (sourcePeek(source, 64 + c) < FirstDisabledSetting) return true;
    return false;
}

bool loadS3m(Song& song, Source& source, TrackBuilder& builder) {
    S3mHeader h;
    readHeader(source, h);
    song.name = MakeName(h.title, sizeof h.title);
    song.patternCount = h.patternCount;
    song.instrumentCount = song.sampleCount = h.instrumentCount;
    song.globalVolume = h.globalVolume;
    song.initialSpeed = h.initialSpeed;
    song.initialTempo = h.initialTempo;
    song.flags = S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump;
    if ((h.flags & FlagFastSlides) || h.trackerVersion == FastSlidingVersion) song.flags |= FastVolumeSlides;
    if (h.flags & FlagAmigaLimits) song.flags |= AmigaLimits;
    if ((h.trackerVersion & TrackerMask) == ImpulseTracker) song.flags |= ExactNotePitch;

    if (h.orderCount > MaxOrders) return false;
    SourceRead(source, song.orders, h.orderCount);
    int32_t orderCount = h.orderCount;
    while (orderCount > 0 && song.orders[orderCount - 1] >= h.patternCount) song.orders[--orderCount] = 0;
    if (orderCount == 0) {
        if (h.patternCount == 0) return false;
        song.orders[0] = 0;
        orderCount = 1;
    }
    song.orderCount = orderCount;

    S3mTables tables;
    tables.instruments = HeaderSize + h.orderCount;
    tables.patterns = tables.instruments + 2ull * h.instrumentCount;
    tables.pans = tables.patterns + 2ull * h.patternCount;
    int32_t map[SourceChannels];
    song.channelCount = mapChannels(source, song, h, tables, map);
    if (song.channelCount == 0 || !AllocatePatternTables(song) || !AllocateInstruments(song)) return false;

    const bool unsignedData = h.sampleFormat == UnsignedSamples;
    for (uint32_t i = 0; i < h.instrumentCount; i++)
        loadSample(source, song.samples[i], pointerAt(source, tables.instruments, i), unsignedData);
    return readPatterns(source, song, builder, h, tables, map);
}

}  // namespace

const FormatLoader S3mFormat = {"S3M", detectS3m, loadS3m};

}  // namespace engine
