// S3M loader: Scream Tracker 3 modules ("SCRM"). Only the channels that carry
// data are kept, renumbered densely; only PCM sample instruments are kept.
#include <cstdlib>
#include <cstring>

#include "engine/load/formats.h"
#include "engine/load/load.h"

namespace engine {

namespace {

constexpr uint32_t HeaderSize = 0x60;
constexpr uint32_t SampleHeaderSize = 80;
constexpr int32_t SourceChannels = 32;
constexpr int32_t Rows = 64;
constexpr uint32_t MaxOrders = 256;

// Channel settings: below 16 a PCM channel (0..7 left, 8..15 right), 0xFF unused,
// anything else a disabled channel whose commands still play.
constexpr uint8_t FirstDisabledSetting = 16;
constexpr uint8_t UnusedSetting = 0xFF;

// Entry byte of a packed pattern.
constexpr uint8_t EntryChannel = 0x1F;
constexpr uint8_t EntryNote = 0x20;
constexpr uint8_t EntryVolume = 0x40;
constexpr uint8_t EntryCommand = 0x80;

// No real pattern needs more than 64 rows of one entry for each of 32 channels
// (6 bytes at most) and a row end, after its 2-byte length. Bytes beyond that are
// never looked at, so a hostile file cannot make one pattern cost more.
constexpr uint32_t PatternLimit = 2 + Rows * (1 + SourceChannels * 6);

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int32_t frames(uint32_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

// n bytes at an absolute offset into destination; what lies beyond the data reads
// as zero.
void readAt(Source& source, uint32_t offset, uint8_t* destination, uint32_t n) {
    if (!SourceSeek(source, offset)) {
        memset(destination, 0, n);
        return;
    }
    SourceRead(source, destination, n);
}

// Reads one packed pattern entry by entry, straight from the module and never
// more than a real pattern can hold. Bytes beyond that or beyond the data read as
// zero, which ends rows.
struct PackedPattern {
    Source& source;
    uint32_t left;

    void load(uint32_t paraPointer) {
        left = 0;
        if (!SourceSeek(source, paraPointer * 16u)) return;
        SourceSkip(source, 2);  // the stored length is not needed
        left = PatternLimit - 2;
    }
    uint8_t next() {
        if (left == 0) return 0;
        left--;
        return SourceReadByte(source);
    }
    void skip(uint32_t n) {
        if (n > left) n = left;
        left -= n;
        SourceSkip(source, n);
    }
};

uint32_t partBytes(uint8_t what) {
    return ((what & EntryNote) ? 2u : 0u) + ((what & EntryVolume) ? 1u : 0u) + ((what & EntryCommand) ? 2u : 0u);
}

// Marks in used[] the source channels for which the pattern carries a note or
// instrument on an enabled channel, or a command on a channel that is not unused.
void scanChannelUse(PackedPattern& pattern, const uint8_t* settings, bool* used) {
    for (int32_t row = 0; row < Rows; row++) {
        for (uint8_t what = pattern.next(); what != 0; what = pattern.next()) {
            uint8_t setting = settings[what & EntryChannel];
            if ((what & EntryNote) && setting < FirstDisabledSetting) used[what & EntryChannel] = true;
            if ((what & EntryCommand) && setting != UnusedSetting) used[what & EntryChannel] = true;
            pattern.skip(partBytes(what));
        }
    }
}

// Unpacks one pattern into letter-style cells (channel-major, 0xFF = empty) of the
// mapped channels.
void unpackPattern(PackedPattern& pattern, const uint8_t* settings, const int32_t* map, uint8_t* cells) {
    for (int32_t row = 0; row < Rows; row++) {
        for (uint8_t what = pattern.next(); what != 0; what = pattern.next()) {
            int32_t source = what & EntryChannel;
            if (map[source] < 0) {
                pattern.skip(partBytes(what));
                continue;
            }
            uint8_t* cell = cells + 5 * (map[source] * Rows + row);
            bool enabled = settings[source] < FirstDisabledSetting;
            if (what & EntryNote) {
                uint8_t note = pattern.next();
                uint8_t instrument = pattern.next();
                if (enabled) {
                    // Octave in the high nibble, semitone in the low one.
                    cell[0] = note < 0xFE ? static_cast<uint8_t>((note >> 4) * 12 + (note & 0x0F)) : note;
                    cell[1] = instrument;
                }
            }
            if (what & EntryVolume) {
                uint8_t volume = pattern.next();
                if (enabled) cell[2] = volume;
            }
            if (what & EntryCommand) {
                cell[3] = pattern.next();
                cell[4] = pattern.next();
            }
        }
    }
}

void loadSample(Source& source, Sample& s, uint32_t paraPointer, bool unsignedData) {
    uint8_t h[SampleHeaderSize];
    readAt(source, paraPointer * 16u, h, SampleHeaderSize);
    s.pan = -1;
    uint32_t offset = ((static_cast<uint32_t>(h[0x0D]) << 16) | le16(h + 0x0E)) * 16u;
    if (offset == 0 || memcmp(h + 0x4C, "SCRS", 4) != 0) return;  // no PCM data (AdLib or empty)
    s.dataOffset = offset;
    s.finetune = frames(le32(h + 0x20));
    s.length = frames(le32(h + 0x10));
    if (s.length == 2) s.length = 0;
    s.volume = h[0x1C];
    s.loopStart = frames(le32(h + 0x14));
    s.loopEnd = frames(le32(h + 0x18));
    uint8_t flags = h[0x1F];
    if (flags & 2) s.sampleFlags |= Stereo;
    if (flags & 4) s.sampleFlags |= Bits16;
    if (h[0x1E] == 4) s.sampleFlags |= Adpcm4;
    else if (unsignedData) s.sampleFlags |= Unsigned;
    if (s.loopEnd > s.length) s.loopEnd = s.length;
    if ((flags & 1) && s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
}

}  // namespace

bool DetectS3m(const Source& source) {
    if (!SourceMatches(source, 44, "SCRM")) return false;
    for (uint32_t c = 0; c < 32; c++)
        if (SourcePeek(source, 64 + c) < 16) return true;
    return false;
}

bool LoadS3m(Song& song, Source& source) {
    uint8_t header[HeaderSize];
    SourceRead(source, header, HeaderSize);
    song.name = MakeName(header, 28);
    uint32_t storedOrders = le16(header + 0x20);
    uint32_t instruments = le16(header + 0x22);
    uint32_t patterns = le16(header + 0x24);
    uint16_t headerFlags = le16(header + 0x26);
    uint16_t trackerVersion = le16(header + 0x28);
    bool unsignedData = le16(header + 0x2A) == 2;
    song.patternCount = static_cast<int32_t>(patterns);
    song.instrumentCount = song.sampleCount = static_cast<int32_t>(instruments);
    song.globalVolume = header[0x30];
    song.initialSpeed = header[0x31];
    song.initialTempo = header[0x32];
    bool stereo = (header[0x33] & 0x80) != 0;
    bool panTable = header[0x35] == 0xFC;
    const uint8_t* settings = header + 0x40;

    song.flags = S3mMode | NonXmMode;
    if ((headerFlags & 0x40) || trackerVersion == 0x1300) song.flags |= FastVolumeSlides;
    if (headerFlags & 0x10) song.flags |= AmigaLimits;

    if (storedOrders > MaxOrders) return false;
    SourceRead(source, song.orders, storedOrders);
    int32_t orderCount = static_cast<int32_t>(storedOrders);
    while (orderCount > 0 && song.orders[orderCount - 1] >= patterns) song.orders[--orderCount] = 0;
    if (orderCount == 0) {
        if (patterns == 0) return false;
        song.orders[0] = 0;
        orderCount = 1;
    }
    song.orderCount = orderCount;

    // Parapointers (offset / 16) of the instruments and patterns, then the
    // optional channel pannings.
    uint32_t tableStart = HeaderSize + storedOrders;
    auto instrumentPointer = [&source, tableStart](uint32_t i) {
        return static_cast<uint32_t>(SourcePeek(source, tableStart + 2 * i) | (SourcePeek(source, tableStart + 2 * i + 1) << 8));
    };
    uint32_t patternTable = tableStart + 2 * instruments;
    auto patternPointer = [&source, patternTable](uint32_t p) {
        return static_cast<uint32_t>(SourcePeek(source, patternTable + 2 * p) | (SourcePeek(source, patternTable + 2 * p + 1) << 8));
    };
    uint32_t panStart = patternTable + 2 * patterns;

    PackedPattern pattern{source, 0};
    // Patterns that share a parapointer are scanned once.
    bool used[SourceChannels] = {};
    uint8_t scanned[0x10000 / 8] = {};
    for (uint32_t p = 0; p < patterns; p++) {
        uint32_t pointer = patternPointer(p);
        if (pointer == 0 || (scanned[pointer >> 3] & (1u << (pointer & 7)))) continue;
        scanned[pointer >> 3] |= static_cast<uint8_t>(1u << (pointer & 7));
        pattern.load(pointer);
        scanChannelUse(pattern, settings, used);
    }

    int32_t map[SourceChannels];
    int32_t channels = 0;
    for (int32_t c = 0; c < SourceChannels; c++) {
        map[c] = -1;
        if (!used[c]) continue;
        map[c] = channels;
        uint8_t pan = 0x80;
        uint8_t stored = SourcePeek(source, panStart + static_cast<uint32_t>(c));
        if (panTable && (stored & 0x20)) pan = static_cast<uint8_t>((stored & 0x0F) * 0x11);
        else if (stereo) pan = settings[c] < 8 ? 0x33 : 0xCC;
        song.channelPan[channels++] = pan;
    }
    song.channelCount = channels;
    if (channels == 0 || !AllocatePatternTables(&song) || !AllocateInstruments(&song)) return false;

    for (uint32_t i = 0; i < instruments; i++) loadSample(source, song.samples[i], instrumentPointer(i), unsignedData);

    uint32_t cellBytes = 5u * Rows * static_cast<uint32_t>(channels);
    uint8_t* cells = static_cast<uint8_t*>(malloc(cellBytes));
    bool ok = cells != nullptr;
    uint32_t unpacked = 0x10000;  // parapointer of what the cells hold (none yet)
    for (uint32_t p = 0; p < patterns && ok; p++) {
        uint32_t pointer = patternPointer(p);
        if (pointer != unpacked) {
            memset(cells, 0xFF, cellBytes);
            if (pointer != 0) {
                pattern.load(pointer);
                unpackPattern(pattern, settings, map, cells);
            }
            unpacked = pointer;
        }
        ok = ConvertLetterPattern(song.tracks + p * static_cast<uint32_t>(channels), cells, Rows, channels);
    }
    free(cells);
    return ok;
}

const FormatLoader S3mFormat = {"S3M", DetectS3m, LoadS3m};

}  // namespace engine
