// The Amiga module layout shared by the MOD family loaders (see amiga.h).
#include "engine/load/amiga.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/load/cells.h"
#include "engine/records/model.h"

namespace engine {

// Only the first 64 channels get a pan.
void startModSong(Song& song, int32_t channels) {
    song.channelCount = channels;
    song.initialSpeed = 6;
    song.initialTempo = 125;
    song.globalVolume = 64;
    song.flags = ModMode | NonXmMode | JumpClearsBreakRow;
    for (int32_t c = 0; c < channels && c < 64; c++) song.channelPan[c] = static_cast<uint8_t>(modDefaultPan(c));
}

uint16_t readBe16(Source& source) {
    uint8_t b[2];
    SourceRead(source, b, 2);
    // The first byte is the high byte: bytes 0x01 0x2C give 300.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

void readModSampleHeader(Source& source, ModSampleHeader& h) {
    SourceRead(source, h.name, sizeof h.name);
    h.length = readBe16(source);
    h.finetune = SourceReadByte(source);
    h.volume = SourceReadByte(source);
    h.loopStart = readBe16(source);
    h.loopLength = readBe16(source);
}

void readModHeader(Source& source, ModHeader& h) {
    SourceRead(source, h.title, sizeof h.title);
    // Each field is read separately, so the 16-bit fields go through readBe16.
    for (ModSampleHeader& s : h.samples) readModSampleHeader(source, s);
    h.orderCount = SourceReadByte(source);
    h.restartOrder = SourceReadByte(source);
    SourceRead(source, h.orders, sizeof h.orders);
    SourceRead(source, h.signature, sizeof h.signature);
}

int32_t highestOrder(const uint8_t* orders) {
    int32_t highest = 0;
    // All 128 entries are scanned: orders 0, 3, 1 give 3.
    for (int32_t i = 0; i < 128; i++)
        if (orders[i] > highest) highest = orders[i];
    return highest;
}

uint8_t modPeriodToNote(uint32_t period) {
    if (period == 0) return 0;
    // Trace: period 6848 gives log 0, then 0.5, which truncates to 0, so the note is 1. Period
    // 3424 gives about 12.5, truncated to 12, so the note is 13. Results below 0 clamp to 0, which
    // reads as no note.
    float notes = logf(6848.0f / static_cast<float>(period)) * 17.312339782714844f + 0.5f;
    int32_t note = static_cast<int32_t>(notes) + 1;
    return static_cast<uint8_t>(note < 0 ? 0 : (note > 255 ? 255 : note));
}

// Bytes 0x10 0xD6 0x20 give sample 0x12; the period from the same bytes is 0x0D6 = 214.
uint8_t modCellInstrument(const uint8_t* bytes) { return static_cast<uint8_t>((bytes[0] & 0xF0) | (bytes[2] >> 4)); }

uint32_t modCellPeriod(const uint8_t* bytes) { return static_cast<uint32_t>((bytes[0] & 0x0F) << 8 | bytes[1]); }

void unpackModCell(const uint8_t* bytes, uint8_t* cell) {
    cell[0] = modPeriodToNote(modCellPeriod(bytes));
    cell[1] = modCellInstrument(bytes);
    cell[2] = 0;
    // The command is the low nibble of byte 2 in MOD numbering; trackerRow later maps it. The
    // volume column stays 0.
    cell[3] = bytes[2] & 0x0F;
    cell[4] = bytes[3];
}

bool readModPatterns(Source& source, Song& song, TrackBuilder& builder, int32_t storedChannels, ModCellRule rule) {
    const int32_t channels = song.channelCount;
    const uint32_t cellBytes = 5u * ModRows * static_cast<uint32_t>(channels);
    // Blocks round up: 6 channels stored 4 at a time take 2 blocks, so each pattern takes 4 x 64 x
    // 8 = 2048 bytes.
    const int32_t blocks = (channels + storedChannels - 1) / storedChannels;
    const uint32_t patternBytes = ModCellBytes * ModRows * static_cast<uint32_t>(blocks * storedChannels);
    uint8_t* cells = static_cast<uint8_t*>(malloc(cellBytes));
    if (cells == nullptr) return false;
    bool ok = true;
    for (int32_t p = 0; p < song.patternCount && ok; p++) {
        memset(cells, 0, cellBytes);
        // The run may be shorter than patternBytes at the end of the file; cells past it stay
        // zeroed.
        const SourceBytes stored = SourceTake(source, patternBytes);
        uint32_t at = 0;
        for (int32_t first = 0; first < channels; first += storedChannels) {
            for (int32_t row = 0; row < ModRows; row++) {
                // at advances for skipped columns too, so every row's offset within the block
                // stays right.
                for (int32_t c = first; c < first + storedChannels; c++, at += ModCellBytes) {
                    if (c >= channels) continue;
                    // A cell cut by the end of the file reads its missing bytes as zeros.
                    uint8_t cut[ModCellBytes] = {};
                    const uint8_t* bytes = cut;
                    if (at + ModCellBytes <= stored.size)
                        bytes = stored.data + at;
                    else if (at < stored.size)
                        memcpy(cut, stored.data + at, stored.size - at);
                    // Cells are channel-major: channel c, row r sits at 5 x (c x 64 + r).
                    uint8_t* cell = cells + 5 * (c * ModRows + row);
                    unpackModCell(bytes, cell);
                    if (rule != nullptr) rule(cell);
                }
            }
        }
        // Pattern p's tracks start at p x channelCount in song.tracks.
        ok = ConvertTrackerPattern(builder, song, song.tracks + p * channels, cells, ModRows);
    }
    free(cells);
    return ok;
}

void placeModSamples(const Source& source, Song& song, const ModSampleHeader* headers, uint64_t offset,
                     bool finetunes) {
    for (int32_t i = 0; i < song.sampleCount; i++) {
        const ModSampleHeader& header = headers[i];
        Sample& s = song.samples[i];
        copyName(s.name, header.name, sizeof header.name);
        int32_t stored = header.length * 2;
        // Lengths are in words: a stored length of 0 or 1 word (2 bytes) becomes 0.
        s.length = stored <= 2 ? 0 : stored;
        s.loopStart = header.loopStart * 2;
        int32_t loopLength = header.loopLength * 2;
        if (loopLength <= 2) {
            s.loopEnd = 0;
        } else {
            s.loopEnd = s.loopStart + loopLength;
            // Example: loop start 100 words (200 bytes) and loop length 50 words give loop end
            // 300, clamped to 250 for a 250-byte sample. The Loop flag is set only if the end
            // still lies after the start.
            if (s.loopEnd > s.length) s.loopEnd = s.length;
            if (s.loopEnd > s.loopStart) s.sampleFlags |= Loop;
        }
        s.volume = header.volume;
        s.pan = -1;
        // The nibble XOR 8 times 16: 0 gives 0x80, the value used when fine-tunes are off; 7 gives
        // 240; 8 (that is, -8) gives 0.
        s.finetune = finetunes ? ((header.finetune & 0x0F) ^ 8) * 16 : 0x80;
        s.dataOffset = clampOffset(offset);
        // Packed samples start with "ADPCM" and a 16-byte delta table.
        if (s.length != 0 && sourceMatches(source, offset, "ADPCM")) {
            s.dataOffset += 5;
            s.sampleFlags |= Adpcm4;
            // The cursor skips the 5-byte tag, the 16-byte table and half the length rounded up:
            // length 1001 advances 21 + 501 = 522.
            offset += 21 + (static_cast<uint64_t>(s.length) + 1) / 2;
        } else {
            // A one-word sample is dropped, but its two bytes are in the file.
            offset += static_cast<uint64_t>(stored);
        }
    }
}

}  // namespace engine
