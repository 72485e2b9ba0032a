// IT loader: header and channel map, instruments with envelopes and key maps,
// samples, packed patterns and the embedded filter macros.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/load/formats.h"
#include "engine/load/load.h"
#include "engine/load/track.h"

namespace engine {

namespace {

constexpr uint32_t HeaderSize = 0xC0;
constexpr uint32_t OldInstrumentSize = 554;
constexpr uint32_t NewInstrumentSize = 557;
constexpr uint32_t SampleHeaderSize = 0x50;
constexpr int32_t SourceChannels = 64;
constexpr int32_t MaxRows = 256;
constexpr uint32_t MacroTextSize = 32;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A 32-bit value at an absolute offset; bytes beyond the end read as 0.
uint32_t peekLe32(const Source& source, uint64_t offset) { return SourcePeekLe32(source, offset); }

// n bytes at an absolute offset into destination; what the module lacks reads as 0.
void readAt(Source& source, uint32_t offset, uint8_t* destination, uint32_t n) {
    if (SourceSeek(source, offset)) {
        SourceRead(source, destination, n);
    } else {
        memset(destination, 0, n);
    }
}

int32_t frames(uint32_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

uint8_t pan4(uint32_t value) { return static_cast<uint8_t>(value * 4 > 255 ? 255 : value * 4); }

// Where the offset tables and the pattern scan left things.
struct ItHeader {
    uint32_t orderCount;         // untrimmed
    uint32_t instrumentCount;    // as in the header, also in sample mode
    uint32_t sampleCount;
    uint32_t patternCount;
    uint16_t compatibleVersion;
    uint16_t flags;
    uint16_t special;
    uint8_t channelPan[SourceChannels];
    uint8_t channelVolume[SourceChannels];
};

uint32_t instrumentOffset(const Source& source, const ItHeader& h, uint32_t i) { return peekLe32(source, HeaderSize + h.orderCount + 4ull * i); }

uint32_t sampleOffset(const Source& source, const ItHeader& h, uint32_t i) {
    return peekLe32(source, HeaderSize + h.orderCount + 4ull * h.instrumentCount + 4ull * i);
}

uint32_t patternOffset(const Source& source, const ItHeader& h, uint32_t p) {
    return peekLe32(source, HeaderSize + h.orderCount + 4ull * (h.instrumentCount + h.sampleCount) + 4ull * p);
}

// Moves the cursor to a packed pattern's rows and returns its row count (0 when the
// offset lies outside the module).
uint32_t openPattern(Source& source, uint32_t offset) {
    if (!SourceSeek(source, offset)) return 0;
    SourceSkip(source, 2);
    uint32_t rows = SourceReadLe16(source);
    SourceSkip(source, 4);
    return rows;
}

// Marks the channels that carry an instrument or a command in any pattern; patterns
// with too many rows (or none) are marked as empty. The patterns of a module lie side
// by side in it, so together they never take more bytes than the module has: once
// the patterns read so far have taken twice that (many patterns pointing at the same
// long data), the remaining ones are empty, so that such a file cannot keep the
// loader busy for minutes.
void scanChannels(Source& source, const ItHeader& h, bool* used, bool* emptyPattern) {
    uint8_t mask[SourceChannels] = {};
    const uint64_t budget = 2ull * source.size + 0x10000;
    uint64_t spent = 0;
    for (uint32_t p = 0; p < h.patternCount; p++) {
        uint32_t offset = patternOffset(source, h, p);
        if (offset == 0 || spent > budget) {
            emptyPattern[p] = true;
            continue;
        }
        uint32_t rows = openPattern(source, offset);
        spent += 8;
        if (rows == 0 || rows > MaxRows) {
            emptyPattern[p] = true;
            continue;
        }
        for (uint32_t r = 0; r < rows; r++) {
            for (;;) {
                uint8_t b = SourceReadByte(source);  // 0 ends the row, and so does the end of the module
                if (b == 0) break;
                uint32_t c = static_cast<uint32_t>(b - 1) & 63;
                if (b & 0x80) mask[c] = SourceReadByte(source);
                uint8_t m = mask[c];
                if (m & 0x01) SourceSkip(source, 1);
                if (m & 0x02) SourceSkip(source, 1);
                if (m & 0x04) SourceSkip(source, 1);
                if (m & 0x08) SourceSkip(source, 2);
                if (m & 0x0A) used[c] = true;
            }
        }
        if (source.pos > offset) spent += source.pos - offset;
    }
}

// What the packed entries of one source channel remember across patterns.
struct ChannelMemory {
    uint8_t mask;
    uint8_t note, instrument, volume, command, param;
};

// Unpacks one pattern into letter-style cells (rows x channelCount, channel-major).
void unpackPattern(Source& source, uint32_t rows, int32_t channelCount, const int32_t* map, const bool* disabled,
                   ChannelMemory* memory, uint8_t* cells) {
    memset(cells, 0xFF, static_cast<size_t>(rows) * channelCount * 5);
    for (uint32_t r = 0; r < rows; r++) {
        for (;;) {
            uint8_t b = SourceReadByte(source);
            if (b == 0) break;
            uint32_t c = static_cast<uint32_t>(b - 1) & 63;
            ChannelMemory& mem = memory[c];
            if (b & 0x80) mem.mask = SourceReadByte(source);
            uint8_t m = mem.mask;
            uint8_t* cell = map[c] >= 0 ? cells + (static_cast<size_t>(map[c]) * rows + r) * 5 : nullptr;
            bool keep = cell != nullptr && !disabled[c];
            if (m & 0x01) {
                uint8_t note = SourceReadByte(source);
                if (note == 255) note = 0xFD;
                if (keep) cell[0] = mem.note = note;
            }
            if (m & 0x02) {
                uint8_t instrument = SourceReadByte(source);
                if (keep) cell[1] = mem.instrument = instrument;
            }
            if (m & 0x04) {
                uint8_t volume = SourceReadByte(source);
                if (keep) cell[2] = mem.volume = volume;
            }
            if (m & 0x08) {
                mem.command = SourceReadByte(source);
                mem.param = SourceReadByte(source);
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
        ins.keyMap[k].sample =
            (sample == 0 || sample > sampleCount) ? 0xFFFF : static_cast<uint16_t>(sample - 1);
    }
}

uint8_t envelopeFlags(uint8_t itFlags) {
    uint8_t flags = 0;
    if (itFlags & 0x01) flags |= EnvEnabled;
    if (itFlags & 0x02) flags |= EnvLoop;
    if (itFlags & 0x04) flags |= EnvSustain;
    return flags;
}

// One 82-byte envelope of the new instrument layout.
void readEnvelope(Envelope& env, const uint8_t* e) {
    env.envFlags = static_cast<uint8_t>(envelopeFlags(e[0]) | ((e[0] & 0x08) ? EnvCarry : 0));
    env.pointCount = e[1] > 25 ? 25 : e[1];
    env.loopStart = e[2];
    env.loopEnd = e[3];
    env.sustainStart = e[4];
    env.sustainEnd = e[5];
    for (int i = 0; i < env.pointCount; i++) {
        const uint8_t* node = e + 6 + 3 * i;
        env.points[i].value = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(node[0])));
        env.points[i].tick = le16(node + 1);
    }
}

void readOldInstrument(Instrument& ins, const uint8_t* b, int32_t sampleCount) {
    ins.globalVolume = 128;
    readKeyMap(ins, b + 0x40, sampleCount);
    ins.newNoteAction = b[0x1A];
    ins.fadeout = static_cast<uint32_t>(le16(b + 0x18)) * 32;
    ins.duplicateCheckType = b[0x1B];
    Envelope& env = ins.volumeEnvelope;
    env.envFlags = envelopeFlags(b[0x11]);
    env.loopStart = b[0x12];
    env.loopEnd = b[0x13];
    env.sustainStart = b[0x14];
    env.sustainEnd = b[0x15];
    int n = 0;
    while (n < 25 && b[0x1F8 + 2 * n] != 0xFF) {
        env.points[n].tick = b[0x1F8 + 2 * n];
        env.points[n].value = b[0x1F8 + 2 * n + 1];
        n++;
    }
    env.pointCount = static_cast<uint8_t>(n);
}

void readNewInstrument(Instrument& ins, const uint8_t* b, int32_t sampleCount) {
    ins.defaultPan = b[0x19] <= 64 ? pan4(b[0x19]) : -1;
    ins.globalVolume = b[0x18];
    ins.filterCutoff = b[0x3A];
    ins.filterResonance = b[0x3B];
    readKeyMap(ins, b + 0x40, sampleCount);
    ins.newNoteAction = b[0x11];
    ins.fadeout = static_cast<uint32_t>(le16(b + 0x14)) * 32;
    ins.pitchPanSeparation = static_cast<int8_t>(b[0x16]);
    ins.pitchPanCentre = b[0x17];
    ins.duplicateCheckType = b[0x12];
    ins.duplicateCheckAction = b[0x13];
    ins.randomVolume = b[0x1A];
    ins.randomPan = static_cast<uint32_t>(b[0x1B]) * 4;
    readEnvelope(ins.volumeEnvelope, b + 0x130);
    readEnvelope(ins.panEnvelope, b + 0x182);
    readEnvelope(ins.pitchEnvelope, b + 0x1D4);
    for (EnvelopePoint& point : ins.panEnvelope.points)
        point.value = static_cast<uint16_t>(static_cast<int16_t>(point.value) + 32);
    if (b[0x1D4] & 0x80) ins.pitchEnvelope.envFlags |= EnvFilter;
    for (EnvelopePoint& point : ins.pitchEnvelope.points)
        point.value = static_cast<uint16_t>((static_cast<int16_t>(point.value) + 32) * 32);
    if (b[0x3C] != 0) ins.midiChannel = b[0x3C] - 1u;
}

// The middle-C rate as the song's pitch model wants it.
int32_t sampleFinetune(uint32_t rate, bool linear) {
    if (rate == 0) rate = 8363;  // no rate given: the standard one
    if (!linear) return frames(rate);
    const float k1 = 1.0f / 8363.0f;
    float x = logf(static_cast<float>(rate) * k1) * 2215.9794921875f - 1408.0f;
    return static_cast<int32_t>(x >= 0 ? x + 0.55f : x - 0.55f);
}

void readSample(Sample& s, const uint8_t* b, bool linear) {
    s.vibratoType = b[0x4F];
    s.vibratoSweep = b[0x4E];
    s.vibratoDepth = b[0x4D];
    s.vibratoSpeed = b[0x4C];
    s.globalVolume = b[0x11] > 64 ? 64 : b[0x11];
    s.volume = b[0x13];
    s.length = frames(le32(b + 0x30));
    s.loopStart = frames(le32(b + 0x34));
    s.loopEnd = frames(le32(b + 0x38));
    s.sustainStart = frames(le32(b + 0x40));
    s.sustainEnd = frames(le32(b + 0x44));
    s.dataOffset = le32(b + 0x48);
    s.finetune = sampleFinetune(le32(b + 0x3C), linear);
    s.pan = (b[0x2F] & 0x80) ? pan4(b[0x2F] & 0x7F) : -1;
    uint8_t f = b[0x12];
    uint8_t v = b[0x2E];
    uint32_t flags = 0;
    if (v == 0xFF) {
        flags |= Adpcm4;
    } else {
        if (f & 0x08) flags |= ItCompressed;
        if (v & 0x04) flags |= ItCompressed215;
    }
    if (f & 0x02) flags |= Bits16;
    if (!(v & 0x01)) flags |= Unsigned;
    if (f & 0x04) flags |= Stereo;
    if (s.loopEnd > s.length) s.loopEnd = s.length;
    if (s.sustainEnd > s.length) s.sustainEnd = s.length;
    if ((f & 0x10) && s.loopEnd > s.loopStart) {
        flags |= Loop;
        if (f & 0x40) flags |= PingPongLoop;
    }
    if ((f & 0x20) && s.sustainEnd > s.sustainStart) {
        flags |= SustainLoop;
        if (f & 0x80) flags |= PingPongSustain;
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

void readMacros(Source& source, Song& song, const ItHeader& h) {
    uint64_t end = HeaderSize + h.orderCount + 4ull * (h.instrumentCount + h.sampleCount + h.patternCount);
    if (end >= source.size || !SourceSeek(source, static_cast<uint32_t>(end))) return;
    uint32_t history = SourceReadLe16(source);
    SourceSkip(source, history * 8);
    if (!(h.special & 0x08)) return;
    char text[MacroTextSize + 1];
    SourceSkip(source, 9 * MacroTextSize);
    for (int i = 0; i < 16; i++) {
        readMacroText(source, text);
        song.filterMacroKind[i] = 0;
        if (strncmp(text, "F0F0", 4) == 0 && text[4] != 0)
            song.filterMacroKind[i] = static_cast<uint8_t>(1 + strtol(text + 4, nullptr, 16));
    }
    for (int j = 0; j < 128; j++) {
        readMacroText(source, text);
        song.filterMacros[j] = 0;
        if (strncmp(text, "F0F0", 4) != 0 || text[4] != '0' || text[5] < '0' || text[5] > '2' || text[6] == 0)
            continue;
        uint16_t kind = static_cast<uint16_t>(text[5] - '0');
        long value = strtol(text + 6, nullptr, 16);
        if (value >= 0 && value < 0x80) song.filterMacros[j] = static_cast<uint16_t>(((kind + 1) << 8) | value);
    }
}

}  // namespace

bool DetectIt(const Source& source) { return SourceMatches(source, 0, "IMPM"); }

bool LoadIt(Song& song, Source& source) {
    uint8_t header[HeaderSize];
    SourceRead(source, header, HeaderSize);
    ItHeader h;
    h.orderCount = le16(header + 0x20);
    h.instrumentCount = le16(header + 0x22);
    h.sampleCount = le16(header + 0x24);
    h.patternCount = le16(header + 0x26);
    h.compatibleVersion = le16(header + 0x2A);
    h.flags = le16(header + 0x2C);
    h.special = le16(header + 0x2E);
    memcpy(h.channelPan, header + 0x40, SourceChannels);
    memcpy(h.channelVolume, header + 0x80, SourceChannels);

    song.name = MakeName(header + 4, 26);
    song.patternCount = static_cast<int32_t>(h.patternCount);
    song.initialSpeed = header[0x32] ? header[0x32] : 6;
    song.initialTempo = header[0x33] ? header[0x33] : 125;
    song.globalVolume = header[0x30] > 128 ? 128 : header[0x30];
    song.stereoSeparation = header[0x34] > 128 ? 128 : header[0x34];
    song.sampleCount = static_cast<int32_t>(h.sampleCount);
    bool instruments = (h.flags & 0x04) != 0;
    song.instrumentCount = static_cast<int32_t>(instruments ? h.instrumentCount : h.sampleCount);
    uint32_t flags = ItMode | NonXmMode;
    if (h.flags & 0x08) flags |= LinearSlides;
    if (!(h.flags & 0x10)) flags |= ItNewEffects;
    if (!(h.flags & 0x20)) flags |= SharedPortaMemory;
    if (h.flags & 0x1000) flags |= ExtendedFilterRange;
    if (instruments) flags |= InstrumentMode;
    song.flags = flags;

    if (h.orderCount > 256) return false;
    uint8_t orders[256];
    SourceRead(source, orders, h.orderCount);
    uint32_t kept = h.orderCount;
    while (kept > 0 && orders[kept - 1] >= h.patternCount) kept--;
    if (kept == 0) return false;
    memcpy(song.orders, orders, kept);
    song.orderCount = static_cast<int32_t>(kept);

    bool used[SourceChannels] = {};
    bool* emptyPattern = static_cast<bool*>(calloc(h.patternCount, sizeof(bool)));
    if (emptyPattern == nullptr) return false;
    scanChannels(source, h, used, emptyPattern);
    int32_t map[SourceChannels];
    bool disabled[SourceChannels];
    int32_t channels = 0;
    for (int32_t c = 0; c < SourceChannels; c++) {
        disabled[c] = !used[c] || (h.channelPan[c] & 0x80);
        map[c] = -1;
        if (!used[c]) continue;
        map[c] = channels;
        song.channelVolume[channels] = h.channelVolume[c] > 64 ? 64 : h.channelVolume[c];
        song.channelPan[channels] = h.channelPan[c] == 100 ? 0x7F : pan4(h.channelPan[c]);
        channels++;
    }
    song.channelCount = channels;
    uint8_t m = header[0x31];
    song.mixVolume = m < 52 ? m - 52 : static_cast<int32_t>(logf(static_cast<float>(m - 51)) * 6.451612949371338f);

    uint8_t* cells = nullptr;
    bool ok = channels > 0 && AllocatePatternTables(&song) && AllocateInstruments(&song);
    if (ok) {
        cells = static_cast<uint8_t*>(malloc(static_cast<size_t>(MaxRows) * channels * 5));
        ok = cells != nullptr;
    }

    // Instruments.
    if (ok && instruments) {
        bool old = h.compatibleVersion < 0x200;
        uint8_t b[NewInstrumentSize];
        for (int32_t i = 0; i < song.instrumentCount; i++) {
            Instrument& ins = song.instruments[i];
            memset(&ins, 0, sizeof ins);
            ins.defaultPan = -1;
            readAt(source, instrumentOffset(source, h, static_cast<uint32_t>(i)), b, old ? OldInstrumentSize : NewInstrumentSize);
            if (old) {
                readOldInstrument(ins, b, song.sampleCount);
            } else {
                readNewInstrument(ins, b, song.sampleCount);
            }
        }
    }

    // Samples.
    if (ok) {
        bool linear = (flags & LinearSlides) != 0;
        uint8_t b[SampleHeaderSize];
        for (int32_t i = 0; i < song.sampleCount; i++) {
            if (!instruments)
                for (int k = 0; k < 120; k++) song.instruments[i].keyMap[k].note = static_cast<uint16_t>(k);
            readAt(source, sampleOffset(source, h, static_cast<uint32_t>(i)), b, SampleHeaderSize);
            readSample(song.samples[i], b, linear);
        }
        limitSampleData(source, song);
    }

    // Patterns.
    ChannelMemory memory[SourceChannels];
    memset(memory, 0, sizeof memory);
    for (ChannelMemory& mem : memory) mem.note = mem.instrument = mem.volume = mem.command = 0xFF;
    for (int32_t p = 0; ok && p < song.patternCount; p++) {
        uint8_t** destination = song.tracks + static_cast<size_t>(p) * channels;
        if (emptyPattern[p]) {
            ok = MakeEmptyTracks(destination, channels);
            continue;
        }
        uint32_t rows = openPattern(source, patternOffset(source, h, static_cast<uint32_t>(p)));
        song.patternRows[p] = static_cast<uint16_t>(rows);
        unpackPattern(source, rows, channels, map, disabled, memory, cells);
        ok = ConvertLetterPattern(destination, cells, static_cast<int32_t>(rows), channels);
    }
    free(cells);
    free(emptyPattern);
    if (!ok) return false;

    // Filter macros: cutoff on SF0 and resonance 0..120 on Z80..Z8F unless the file
    // brings its own set.
    song.filterMacroKind[0] = 1;
    for (int i = 0; i < 16; i++) song.filterMacros[i] = static_cast<uint16_t>(0x200 + 8 * i);
    readMacros(source, song, h);
    return true;
}

const FormatLoader ItFormat = {"IT", DetectIt, LoadIt};

}  // namespace engine
