// The unpacked module's buffer and the cells, notes and parameters the packers
// share (see modout.h).
#include "engine/load/packed/modout.h"

#include <cstdlib>
#include <cstring>

namespace engine {

namespace {

// The 20-byte title at offset 0 is followed by 31 sample headers of 30 bytes (22 of name, then
// length, fine tune, volume, loop start, loop length), which end at 950 = 20 + 31 × 30, where the
// song length byte and restart byte sit.
constexpr uint32_t TitleBytes = 20;
constexpr uint32_t SampleHeaderOffset = 20;
constexpr uint32_t SampleHeaderBytes = 30;
constexpr uint32_t SampleNameBytes = 22;
constexpr uint32_t SongLengthOffset = 950;
// The 128 order bytes end at 1080 = 952 + 128, and the 4-byte signature there closes the 1084-byte
// header.
constexpr uint32_t OrdersOffset = 952;
constexpr uint32_t SignatureOffset = 1080;

// C-0 to B-4 at fine tune 0.
const uint16_t Periods[60] = {
    1712, 1616, 1525, 1440, 1357, 1281, 1209, 1141, 1077, 1017, 961, 907,  //
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,  //
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,  //
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,  //
    107,  101,  95,   90,   85,   80,   76,   71,   67,   64,   60,  57,
};

// Only the low 16 bits of `value` are stored, high byte first.
void putBe16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint32_t be16(const uint8_t* at) { return static_cast<uint32_t>(at[0] << 8 | at[1]); }

// Copies at most `room` bytes and adds no terminator, so a short text leaves the rest of the field
// as it was: zeros, since every appended byte starts at zero.
void copyText(uint8_t* to, uint32_t room, const Source& source, uint64_t offset, uint32_t length) {
    const uint32_t count = length < room ? length : room;
    for (uint32_t i = 0; i < count; i++) to[i] = sourcePeek(source, offset + i);
}

// No bounds check here; callers test `index` first. Index 30 starts at 20 + 900 = 920, so its
// header ends at the song length byte.
uint8_t* sampleHeader(ModOut& out, int32_t index) {
    return out.data + SampleHeaderOffset + SampleHeaderBytes * static_cast<uint32_t>(index);
}

}  // namespace

bool modOutOpen(ModOut& out) {
    out = ModOut{nullptr, 0, 0, false};
    // The buffer is released and reset here, so the caller has nothing left to free.
    if (modOutGrow(out, MkHeaderBytes) == nullptr) {
        modOutFree(out);
        return false;
    }
    // Byte 28 of a header is its loop length word (22 name bytes, then 6 more), and one word means
    // no loop.
    for (int32_t i = 0; i < MkSamples; i++) putBe16(sampleHeader(out, i) + 28, 1);
    out.data[SongLengthOffset + 1] = 127;
    memcpy(out.data + SignatureOffset, "M.K.", 4);
    return true;
}

void modOutFree(ModOut& out) {
    free(out.data);
    // The buffer stays marked failed, so every later write through these calls is dropped.
    out = ModOut{nullptr, 0, 0, true};
}

uint8_t* modOutGrow(ModOut& out, uint32_t bytes) {
    // Comparing against `ModOutCap - out.size` rather than summing avoids an overflow, and it
    // holds because size never passes the cap.
    if (out.failed || bytes > ModOutCap - out.size) {
        out.failed = true;
        return nullptr;
    }
    const uint32_t size = out.size + bytes;
    if (size > out.capacity) {
        // Capacity starts at 64 KiB and doubles, jumping to the cap once past half of it. For
        // example, 70000 bytes from empty grows 65536 to 131072.
        uint32_t capacity = out.capacity < 0x10000 ? 0x10000 : out.capacity;
        while (capacity < size) capacity = capacity > ModOutCap / 2 ? ModOutCap : capacity * 2;
        uint8_t* data = static_cast<uint8_t*>(realloc(out.data, capacity));
        // When realloc fails, the old block stays in `out.data`, so modOutFree still releases it.
        if (data == nullptr) {
            out.failed = true;
            return nullptr;
        }
        out.data = data;
        out.capacity = capacity;
    }
    // realloc may move the block, so this pointer and every earlier one go stale on the next
    // growth.
    uint8_t* added = out.data + out.size;
    memset(added, 0, bytes);
    out.size = size;
    return added;
}

void modOutTitle(ModOut& out, const Source& source, uint64_t offset, uint32_t length) {
    if (out.data != nullptr) copyText(out.data, TitleBytes, source, offset, length);
}

void modOutSampleName(ModOut& out, int32_t index, const Source& source, uint64_t offset, uint32_t length) {
    if (out.data != nullptr && index >= 0 && index < MkSamples)
        copyText(sampleHeader(out, index), SampleNameBytes, source, offset, length);
}

void modOutSample(ModOut& out, int32_t index, const OutSample& sample) {
    if (out.data == nullptr || index < 0 || index >= MkSamples) return;
    uint8_t* header = sampleHeader(out, index) + SampleNameBytes;
    putBe16(header, sample.length);
    // Only the low nibble of fine tune is kept, and a loop length of 0 is written as 1, the
    // no-loop value.
    header[2] = sample.finetune & 0x0F;
    header[3] = sample.volume;
    putBe16(header + 4, sample.loopStart);
    putBe16(header + 6, sample.loopLength != 0 ? sample.loopLength : 1);
}

// Reads the header directly: `out.data` must be set and `index` must be within 0..30.
OutSample modOutSampleOf(const ModOut& out, int32_t index) {
    const uint8_t* header =
        out.data + SampleHeaderOffset + SampleHeaderBytes * static_cast<uint32_t>(index) + SampleNameBytes;
    return OutSample{static_cast<uint16_t>(be16(header)), header[2], header[3], static_cast<uint16_t>(be16(header + 4)),
                     static_cast<uint16_t>(be16(header + 6))};
}

void modOutSong(ModOut& out, const uint8_t* orders, int32_t count, int32_t length, uint8_t restart) {
    if (out.data == nullptr) return;
    if (count > 128) count = 128;
    // The count and length are both cut to 128, while the restart byte is stored as given.
    out.data[SongLengthOffset] = static_cast<uint8_t>(length > 128 ? 128 : length);
    out.data[SongLengthOffset + 1] = restart;
    // The orders are cleared first, so entries past `count` read 0 even when the song is written
    // twice.
    memset(out.data + OrdersOffset, 0, 128);
    if (count > 0) memcpy(out.data + OrdersOffset, orders, static_cast<size_t>(count));
}

uint8_t* modOutPattern(ModOut& out) { return modOutGrow(out, MkPatternBytes); }

uint8_t* mkCellBytes(uint8_t* pattern, int32_t row, int32_t channel) {
    // Cells run row by row, four channels to a row: row 63, channel 3 is at 4 × 255 = 1020, the
    // last cell.
    return pattern + 4 * (static_cast<uint32_t>(row) * MkChannels + static_cast<uint32_t>(channel));
}

void mkCell(uint8_t* pattern, int32_t row, int32_t channel, uint32_t sample, uint32_t period, uint32_t command,
            uint32_t parameter) {
    uint8_t* cell = mkCellBytes(pattern, row, channel);
    // The sample's high bit goes to bit 4 of the first byte and its low nibble to the third byte's
    // top. For example, sample 0x13 with period 428 (0x1AC) gives 0x11, 0xAC, then 0x30 with the
    // command.
    cell[0] = static_cast<uint8_t>((sample & 0x10) | ((period >> 8) & 0x0F));
    cell[1] = static_cast<uint8_t>(period);
    cell[2] = static_cast<uint8_t>(((sample & 0x0F) << 4) | (command & 0x0F));
    cell[3] = static_cast<uint8_t>(parameter);
}

void modOutSampleData(ModOut& out, const Source& source, uint64_t offset, uint32_t bytes) {
    const Source data = sourceChunk(source, offset, bytes);
    if (data.size == 0) return;
    uint8_t* to = modOutGrow(out, data.size);
    if (to != nullptr) memcpy(to, data.data, data.size);
}

void modOutAllSampleData(ModOut& out, const Source& source, uint64_t offset) {
    // The total fits 32 bits: 31 samples of 0x1FFFE bytes make about 4 MB.
    modOutSampleData(out, source, offset, static_cast<uint32_t>(modOutSampleBytes(out)));
}

uint64_t modOutSampleBytes(const ModOut& out) {
    uint64_t total = 0;
    // Lengths are counted in words, hence twice each.
    for (int32_t i = 0; i < MkSamples; i++) total += 2ull * modOutSampleOf(out, i).length;
    return total;
}

uint32_t peekBe16(const Source& source, uint64_t offset) {
    return static_cast<uint32_t>(sourcePeek(source, offset) << 8 | sourcePeek(source, offset + 1));
}

uint32_t peekBe32(const Source& source, uint64_t offset) {
    return peekBe16(source, offset) << 16 | peekBe16(source, offset + 2);
}

bool plausibleSample(const OutSample& sample, uint32_t slack) {
    if (sample.volume > 64 || sample.finetune > 15) return false;
    // A loop length of 0 or 1 means no loop, so only the start is checked. With length 100, a loop
    // at 90 of 20 words ends at 110 and fails with slack 0 but passes with slack 10.
    if (sample.loopLength <= 1) return sample.loopStart <= sample.length + slack;
    return static_cast<uint32_t>(sample.loopStart) + sample.loopLength <= sample.length + slack;
}

OutSample peekSample8(const Source& source, uint64_t offset) {
    return OutSample{static_cast<uint16_t>(peekBe16(source, offset)), sourcePeek(source, offset + 2),
                     sourcePeek(source, offset + 3), static_cast<uint16_t>(peekBe16(source, offset + 4)),
                     static_cast<uint16_t>(peekBe16(source, offset + 6))};
}

bool plausibleSamples8(const Source& source, uint64_t offset, int32_t count, uint32_t slack, uint64_t* bytes) {
    *bytes = 0;
    for (int32_t i = 0; i < count; i++) {
        const OutSample s = peekSample8(source, offset + 8u * static_cast<uint32_t>(i));
        if (!plausibleSample(s, slack)) return false;
        *bytes += 2ull * s.length;
    }
    // A set of headers whose samples are all empty is refused.
    return *bytes != 0;
}

int32_t patternsNamed(const Source& source, uint64_t offset, uint32_t count) {
    uint32_t highest = 0;
    for (uint32_t i = 0; i < count; i++)
        if (sourcePeek(source, offset + i) > highest) highest = sourcePeek(source, offset + i);
    // Always at least 1, even for all-zero orders; a highest entry of 63 names 64 patterns.
    return static_cast<int32_t>(highest) + 1;
}

void peekCell(const Source& source, uint64_t offset, uint8_t* cell) {
    for (uint32_t i = 0; i < 4; i++) cell[i] = sourcePeek(source, offset + i);
}

bool fitsFile(const Source& source, uint64_t dataEnd, uint64_t sampleBytes) {
    constexpr uint64_t TrailingBytes = 4096;
    constexpr uint64_t MissingBytes = 64;
    if (source.failed) return true;
    const uint64_t end = dataEnd + sampleBytes;
    // With `dataEnd` 3132 and `sampleBytes` 10000, the module ends at 13132, so files of 13068 to
    // 17228 bytes pass, and none shorter than `dataEnd`.
    return source.size + MissingBytes >= end && source.size <= end + TrailingBytes && source.size >= dataEnd;
}

bool plausibleMkCell(const uint8_t* cell) {
    // The top nibble of the first byte may be 0 or 1 only, the sample's high bit.
    if ((cell[0] & 0xF0) > 0x10) return false;
    const uint32_t period = (cell[0] & 0x0Fu) << 8 | cell[1];
    return period == 0 || (period >= 54 && period <= 1712);
}

// Index 0 is C-1, the table's thirteenth entry (856); index -12 reaches 1712, C-0.
uint32_t notePeriod(int32_t index) { return index >= -12 && index < 48 ? Periods[index + 12] : 0; }

int32_t periodIndex(uint32_t period) {
    for (int32_t i = 0; i < 60; i++)
        if (Periods[i] == period) return i - 12;
    return NoNoteIndex;
}

// A negative byte slides down by its magnitude in the low nibble, and a positive one up in the
// high nibble: 0xFE gives 0x02 and 0x03 gives 0x30.
uint8_t slidePositiveUp(uint8_t parameter) {
    if (parameter == 0) return 0;
    if (parameter & 0x80) return static_cast<uint8_t>(((0x100 - parameter) & 0x0F));
    return static_cast<uint8_t>((parameter & 0x0F) << 4);
}

// Here 0xFE gives 0x20 and 0x03 stays 0x03.
uint8_t slidePositiveDown(uint8_t parameter) {
    if (parameter == 0) return 0;
    if (parameter & 0x80) return static_cast<uint8_t>(((0x100 - parameter) & 0x0F) << 4);
    return static_cast<uint8_t>(parameter & 0x0F);
}

}  // namespace engine
